using System;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Text;
using System.Threading;

namespace Tarnwheel
{
    public class TarnwheelErrorEventArgs : EventArgs
    {
        public TarnwheelErrorEventArgs(Exception error) { Error = error; }
        // A TarnwheelException for a failed call.
        public Exception Error { get; private set; }
    }

    // A trace listener that logs each line written to it as a record of a
    // Tarnwheel circular log, which any number of threads and processes may
    // share. In code:
    //
    //     Trace.Listeners.Add(new TarnwheelTraceListener("logs/app.log", 10));
    //
    // or in app.config, under system.diagnostics/trace/listeners (or a
    // source's or sharedListeners), the path as initializeData and the rest as
    // attributes:
    //
    //     <add name="tarnwheel" type="Tarnwheel.TarnwheelTraceListener, Tarnwheel.Net"
    //          initializeData="logs/app.log" maxSizeMB="10" capacity="64" />
    //
    // With a Capacity above 1 lines are gathered and logged as one block,
    // which the log holds exactly as it would hold the lines logged one by one:
    // at Capacity, after an event of FlushLevel or more severe, FlushInterval
    // after the first line gathered, before a line that would make the block
    // larger than what fits in the log, on Flush() (and so with
    // Trace.AutoFlush), Close() and when the process exits. Gathered lines are
    // lost if the process dies before then.
    //
    // As tracing must not break the program it traces, a failed call is not
    // thrown at the code that traced: it goes to the Error event, or, with no
    // handler, to the standard error stream.
    public class TarnwheelTraceListener : TraceListener
    {
        const int ControlRecord = 12, MarkerAllowance = 40;
        const uint LargestLimitMB = 2048;

        readonly object gate = new object();
        string path, modulePath;
        uint maxSizeMB;
        string header;
        byte[] headerText;
        int capacity;
        TraceEventType flushLevel = TraceEventType.Error;
        TimeSpan flushInterval = TimeSpan.Zero;
        Encoding encoding = new UTF8Encoding(false);
        bool attributesRead;

        // The line being written, and the block of whole lines gathered.
        readonly StringBuilder line = new StringBuilder();
        byte[] block = new byte[4096];
        int blockBytes, blockRecords;
        Timer timer;
        bool closed;

        // For app.config: initializeData is the path; maxSizeMB (default 10),
        // header, capacity, flushLevel and flushInterval (seconds) are
        // attributes.
        public TarnwheelTraceListener(string path)
            : this(path, TarnwheelLog.DefaultMaxSizeMB) {}

        public TarnwheelTraceListener(string path, uint maxSizeMB, string header = null, int capacity = 1)
        {
            if (maxSizeMB == 0)
                throw new ArgumentOutOfRangeException("maxSizeMB", "must be at least 1");
            modulePath = Native.ModulePath(path);
            this.path = path;
            this.maxSizeMB = maxSizeMB;
            Header = header;
            Capacity = capacity;
            AppDomain.CurrentDomain.ProcessExit += FlushAtExit;
        }

        public string Path { get { return path; } }
        public uint MaxSizeMB { get { return maxSizeMB; } }

        public string Header
        {
            get { return header; }
            set
            {
                byte[] text = Native.Header(value, encoding);
                lock (gate) {
                    header = value;
                    headerText = text;
                }
            }
        }

        public int Capacity
        {
            get { return capacity; }
            set
            {
                if (value < 1)
                    throw new ArgumentOutOfRangeException("value", "Capacity must be at least 1");
                lock (gate) capacity = value;
            }
        }

        // Events this severe or more (Critical, Error, ...) flush what is
        // gathered; the default is Error.
        public TraceEventType FlushLevel
        {
            get { return flushLevel; }
            set { lock (gate) flushLevel = value; }
        }

        // Zero (the default) for no flush by time.
        public TimeSpan FlushInterval
        {
            get { return flushInterval; }
            set
            {
                if (value < TimeSpan.Zero)
                    throw new ArgumentOutOfRangeException("value", "FlushInterval must not be negative");
                lock (gate) flushInterval = value;
            }
        }

        public Encoding Encoding
        {
            get { return encoding; }
            set
            {
                if (value == null)
                    throw new ArgumentNullException("value");
                lock (gate) {
                    encoding = value;
                    headerText = Native.Header(header, value);
                }
            }
        }

        public event EventHandler<TarnwheelErrorEventArgs> Error;

        public override bool IsThreadSafe { get { return true; } }

        protected override string[] GetSupportedAttributes()
        {
            return new[] { "maxSizeMB", "header", "capacity", "flushLevel", "flushInterval" };
        }

        public override void Write(string message)
        {
            lock (gate) {
                ReadAttributes();
                if (NeedIndent)
                    WriteIndent();
                line.Append(message);
            }
        }

        public override void WriteLine(string message)
        {
            lock (gate) {
                Write(message);
                line.Append(Environment.NewLine);
                NeedIndent = true;
                Gather();
            }
        }

        // The events hold the lock throughout, so that their header, message
        // and footer lines stay together, and flush after at FlushLevel.
        public override void TraceEvent(TraceEventCache eventCache, string source, TraceEventType eventType,
                                        int id, string message)
        {
            lock (gate) {
                base.TraceEvent(eventCache, source, eventType, id, message);
                FlushAt(eventType);
            }
        }

        public override void TraceEvent(TraceEventCache eventCache, string source, TraceEventType eventType,
                                        int id, string format, params object[] args)
        {
            lock (gate) {
                base.TraceEvent(eventCache, source, eventType, id, format, args);
                FlushAt(eventType);
            }
        }

        public override void TraceData(TraceEventCache eventCache, string source, TraceEventType eventType,
                                       int id, object data)
        {
            lock (gate) {
                base.TraceData(eventCache, source, eventType, id, data);
                FlushAt(eventType);
            }
        }

        public override void TraceData(TraceEventCache eventCache, string source, TraceEventType eventType,
                                       int id, params object[] data)
        {
            lock (gate) {
                base.TraceData(eventCache, source, eventType, id, data);
                FlushAt(eventType);
            }
        }

        public override void Fail(string message, string detailMessage)
        {
            lock (gate) {
                base.Fail(message, detailMessage);
                FlushAt(TraceEventType.Critical);
            }
        }

        // A line begun but not ended goes too: nothing written is held back.
        public override void Flush()
        {
            lock (gate) {
                if (line.Length > 0)
                    Gather();
                FlushBlock();
            }
        }

        public override void Close()
        {
            Dispose(true);
        }

        protected override void Dispose(bool disposing)
        {
            if (disposing) {
                lock (gate) {
                    if (!closed) {
                        Flush();
                        closed = true;
                        if (timer != null)
                            timer.Dispose();
                        AppDomain.CurrentDomain.ProcessExit -= FlushAtExit;
                    }
                }
            }
            base.Dispose(disposing);
        }

        void FlushAtExit(object sender, EventArgs e)
        {
            Flush();
        }

        void FlushAt(TraceEventType eventType)
        {
            // The more severe, the smaller the value: Critical is 1, Error 2.
            if (eventType <= flushLevel)
                Flush();
        }

        // The attributes of app.config arrive after the constructor.
        void ReadAttributes()
        {
            if (attributesRead)
                return;
            attributesRead = true;
            string value;
            if ((value = Attributes["maxSizeMB"]) != null) {
                maxSizeMB = uint.Parse(value, CultureInfo.InvariantCulture);
                if (maxSizeMB == 0)
                    throw new ArgumentException("TarnwheelTraceListener: maxSizeMB must be at least 1");
            }
            if ((value = Attributes["header"]) != null)
                Header = value.Replace("\\r", "\r").Replace("\\n", "\n");
            if ((value = Attributes["capacity"]) != null)
                Capacity = int.Parse(value, CultureInfo.InvariantCulture);
            if ((value = Attributes["flushLevel"]) != null)
                FlushLevel = (TraceEventType)Enum.Parse(typeof(TraceEventType), value, true);
            if ((value = Attributes["flushInterval"]) != null)
                FlushInterval = TimeSpan.FromSeconds(double.Parse(value, CultureInfo.InvariantCulture));
        }

        // The line written so far becomes a record: logged at once, or added
        // to the block.
        void Gather()
        {
            byte[] record = encoding.GetBytes(line.ToString());
            line.Length = 0;
            if (capacity == 1) {
                Log(record, record.Length, 1);
                return;
            }
            // A block never grows past what fits: the lines gathered go first.
            // A line that does not fit alone goes alone, as it would without
            // gathering (the writer writes it whole, past the limit).
            long largest = LargestBlock();
            if (blockRecords > 0 && (long)blockBytes + record.Length > largest)
                FlushBlock();
            if (blockBytes + record.Length > block.Length)
                Array.Resize(ref block, Math.Max(block.Length * 2, blockBytes + record.Length));
            Buffer.BlockCopy(record, 0, block, blockBytes, record.Length);
            blockBytes += record.Length;
            if (++blockRecords == 1 && flushInterval > TimeSpan.Zero)
                StartInterval();
            if (blockRecords >= capacity || blockBytes >= largest)
                FlushBlock();
        }

        long LargestBlock()
        {
            long limit = (long)Math.Min(maxSizeMB, LargestLimitMB) << 20;
            return limit - ControlRecord - MarkerAllowance - (headerText == null ? 0 : headerText.Length - 1);
        }

        // The records leave the block whatever the outcome: a failed block is
        // reported, not retried, so that a log that stays unwritable cannot
        // hold up the program or grow the block without end.
        void FlushBlock()
        {
            if (blockRecords == 0)
                return;
            int records = blockRecords;
            blockRecords = 0;
            int bytes = blockBytes;
            blockBytes = 0;
            if (timer != null)
                timer.Change(Timeout.Infinite, Timeout.Infinite);
            Log(block, bytes, records);
        }

        void Log(byte[] data, int size, int records)
        {
            try {
                Native.Write(modulePath, data, size, headerText, maxSizeMB, records);
            } catch (Exception failure) {
                if (failure is TarnwheelException || failure is DllNotFoundException || failure is ArgumentException)
                    Report(failure);
                else
                    throw;
            }
        }

        void Report(Exception failure)
        {
            EventHandler<TarnwheelErrorEventArgs> handler = Error;
            if (handler != null)
                handler(this, new TarnwheelErrorEventArgs(failure));
            else
                Console.Error.WriteLine("TarnwheelTraceListener: " + failure.Message);
        }

        void StartInterval()
        {
            if (timer == null)
                timer = new Timer(delegate { FlushBlockWhenDue(); });
            timer.Change(flushInterval, Timeout.InfiniteTimeSpan);
        }

        void FlushBlockWhenDue()
        {
            lock (gate) {
                if (!closed)
                    FlushBlock();
            }
        }
    }
}
