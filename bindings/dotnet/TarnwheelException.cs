using System;
using System.IO;

namespace Tarnwheel
{
    // LogDataToDisk failed: ErrorCode is its Windows system error code (also
    // in HResult, as the system's HRESULT for it), ErrorName the code's name.
    [Serializable]
    public class TarnwheelException : IOException
    {
        public uint ErrorCode { get; private set; }
        public string ErrorName { get { return ErrorNames.Of(ErrorCode); } }
        public string FilePath { get; private set; }
        // How many records the failed block held (1 for TarnwheelLog.Write).
        public int Records { get; private set; }

        public TarnwheelException(uint errorCode, string filePath, int records)
            : base(Describe(errorCode, filePath, records))
        {
            ErrorCode = errorCode;
            FilePath = filePath;
            Records = records;
            if (errorCode != 0)
                HResult = unchecked((int)(0x80070000u | (errorCode & 0xFFFFu)));
        }

        static string Describe(uint code, string path, int records)
        {
            string what = code == 0 ? "a fault inside the call (error code 0)" : "error " + code;
            string name = ErrorNames.Of(code);
            if (code != 0 && name.Length > 0)
                what += " " + name;
            string text = path + ": LogDataToDisk failed with " + what;
            if (records > 1)
                text += "; the " + records + " records of the block were not logged";
            return text;
        }
    }
}
