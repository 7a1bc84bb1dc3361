using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace Tarnwheel
{
    // One call of LogDataToDisk: a block appended to a size-bounded circular
    // log file, under a lock that every thread and process writing it shares.
    public static class TarnwheelLog
    {
        public const uint DefaultMaxSizeMB = 10;

        // Appends data as one block to the log at path, of at most maxSizeMB
        // MiB, with header (null for none) at the start of every cycle.
        // Throws TarnwheelException with the call's error code: 87 for an
        // empty block or a maxSizeMB of 0.
        public static void Write(string path, byte[] data, string header = null,
                                 uint maxSizeMB = DefaultMaxSizeMB)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            Native.Write(Native.ModulePath(path), data, data.Length, Native.Header(header, Encoding.UTF8),
                         maxSizeMB, 1);
        }

        // The same for text, in UTF-8.
        public static void Write(string path, string text, string header = null,
                                 uint maxSizeMB = DefaultMaxSizeMB)
        {
            if (text == null)
                throw new ArgumentNullException("text");
            Write(path, Encoding.UTF8.GetBytes(text), header, maxSizeMB);
        }
    }

    static class Native
    {
        const string Library = "Tarnwheel";

        // Winapi: stdcall for the 32-bit DLL, the platform's one convention on
        // x64 and on Linux. The path goes in the system's ANSI code page, as
        // the call takes it; a character that code page lacks is refused
        // rather than replaced by a look-alike that names another file.
        [DllImport(Library, CallingConvention = CallingConvention.Winapi, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true, ExactSpelling = true)]
        static extern int LogDataToDisk(string filePath, byte[] data, uint dataSize, byte[] headerText,
                                        uint maxSizeMB, out uint errorCode);

        [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
        static extern IntPtr LoadLibraryW(string fileName);

        static readonly bool windows = Path.DirectorySeparatorChar == '\\';
        static readonly string bitsFolder = Environment.Is64BitProcess ? "x64" : "x86";
        static string preloaded;

        // On Windows the DLL of the process's bitness comes from x86\ or x64\
        // beside this assembly when it is there: once loaded, the P/Invoke
        // above finds it by name. Otherwise the system's search for DLLs.
        static Native()
        {
            if (!windows)
                return;
            string folder = Path.GetDirectoryName(typeof(Native).Assembly.Location);
            string candidate = Path.Combine(Path.Combine(folder, bitsFolder), "Tarnwheel.dll");
            if (File.Exists(candidate) && LoadLibraryW(candidate) != IntPtr.Zero)
                preloaded = candidate;
        }

        // The path as the module takes it: on Windows with backslashes
        // (WindowsPath), elsewhere as written.
        internal static string ModulePath(string path)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            if (path.IndexOf('\0') >= 0)
                throw new ArgumentException("the path holds a NUL character", "path");
            return windows ? WindowsPath(path) : path;
        }

        // Each forward slash made a backslash, as Windows reads them, and
        // nothing else changed: the module makes missing directories at
        // backslashes alone and names its lock after the path as it gets it,
        // so "logs/app.log" gets its directory and the lock of a C caller who
        // writes "logs\\app.log".
        internal static string WindowsPath(string path)
        {
            return path.Replace('/', '\\');
        }

        // The header as the call takes it: terminated, in the log's encoding.
        internal static byte[] Header(string header, Encoding encoding)
        {
            if (string.IsNullOrEmpty(header))
                return null;
            if (header.IndexOf('\0') >= 0)
                throw new ArgumentException("the header holds a NUL character", "header");
            byte[] text = encoding.GetBytes(header);
            Array.Resize(ref text, text.Length + 1);
            return text;
        }

        // Logs the first size bytes of data.
        internal static void Write(string path, byte[] data, int size, byte[] header, uint maxSizeMB,
                                   int records)
        {
            uint code;
            int written;
            try {
                written = LogDataToDisk(path, data, (uint)size, header, maxSizeMB, out code);
            } catch (DllNotFoundException missing) {
                throw new DllNotFoundException(NotLoaded() + ": " + missing.Message, missing);
            } catch (BadImageFormatException wrong) {
                throw new DllNotFoundException(Looked() + " was found, but not for a " +
                                               (Environment.Is64BitProcess ? "64" : "32") + "-bit process",
                                               wrong);
            }
            if (written == 0)
                throw new TarnwheelException(code, path, records);
        }

        // What was not loaded, and where it was looked for.
        static string NotLoaded()
        {
            // Mono reads an assembly's dllmap from the file of its name and
            // ".config" beside it; without it, it looks for a library named
            // after the P/Invoke's "Tarnwheel", which none is.
            string assembly = typeof(Native).Assembly.Location;
            if (!windows && assembly.Length > 0 && !File.Exists(assembly + ".config"))
                return "Tarnwheel.Net.dll.config is not beside Tarnwheel.Net.dll (" + assembly + ".config): " +
                       "Mono takes from it that the library Tarnwheel is libtarnwheel.so.5; put the one " +
                       "that comes with the assembly there";
            return Looked() + " could not be loaded";
        }

        static string Looked()
        {
            if (!windows)
                return "libtarnwheel.so.5 (Tarnwheel.Net.dll.config maps Tarnwheel to it; the dynamic " +
                       "loader looks along LD_LIBRARY_PATH and in its cache)";
            string beside = Path.Combine(Path.Combine(
                Path.GetDirectoryName(typeof(Native).Assembly.Location), bitsFolder), "Tarnwheel.dll");
            return "Tarnwheel.dll for a " + (Environment.Is64BitProcess ? "64" : "32") + "-bit process (" +
                   (preloaded != null ? preloaded : beside + " is not there") +
                   "; then the system's DLL search: the program's folder, System32, PATH)";
        }
    }
}
