// ListenerWriter - the .NET assembly driven by the tests (test_dotnet.py),
// run by Mono beside Tarnwheel.Net.dll.
//
//   ListenerWriter.exe writers config|code THREADS COUNT WRITER
//       once a line arrives on standard input, THREADS threads write COUNT
//       records each (tests/bindings/records.py) with Trace.WriteLine, to
//       the listener of ListenerWriter.exe.config (logs/app.log, capacity 64)
//       or to one made in code (logs/app.log, capacity 1); what is gathered
//       goes when the process exits.
//   ListenerWriter.exe commands PATH
//       the commands of shared_cases.py, read from standard input, each
//       answered with "ok" once done; a failure is said first as "error
//       MESSAGE", a setting refused as "refused MESSAGE". "log" at level
//       "info" writes the record by WriteLine, at any other level by
//       TraceEvent (whose line starts with "test Warning: 0 : " and the
//       like); "write NUMBER SIZE" logs it by TarnwheelLog.Write, "exit"
//       leaves what is gathered to the process's exit, and "windows_path
//       PATH" says "path " and the path the assembly hands the module on
//       Windows, whatever the system.
using System;
using System.Diagnostics;
using System.Reflection;
using System.Threading;
using Tarnwheel;

static class ListenerWriter
{
    // The same text as records.py's record().
    static string Record(int writer, int thread, int number, int size)
    {
        string head = string.Format("w{0:D2} t{1:D2} {2:D6} ", writer, thread, number);
        return head + new string((char)('a' + (writer * 7 + thread * 3 + number) % 26), size - 1 - head.Length);
    }

    static int Writers(bool fromConfig, int threads, int count, int writer)
    {
        if (!fromConfig) {
            Trace.Listeners.Clear();
            Trace.Listeners.Add(new TarnwheelTraceListener("logs/app.log", 16, "dotnet writers\n"));
        }
        Console.In.ReadLine();
        var workers = new Thread[threads];
        for (int t = 0; t < threads; ++t) {
            int thread = t;
            workers[t] = new Thread(() => {
                for (int number = 0; number < count; ++number)
                    Trace.WriteLine(Record(writer, thread, number, 100));
            });
            workers[t].Start();
        }
        foreach (var worker in workers)
            worker.Join();
        return 0;
    }

    static int Commands(string path)
    {
        TarnwheelTraceListener listener = null;
        string command;
        while ((command = Console.In.ReadLine()) != null) {
            string[] word = command.Split(' ');
            try {
                if (!Command(path, word, ref listener)) {
                    Console.WriteLine("ok");
                    return 0;
                }
            } catch (ArgumentException refusal) {
                Console.WriteLine("refused " + refusal.Message.Replace(Environment.NewLine, " "));
            }
            Console.WriteLine("ok");
        }
        return 0;
    }

    static TraceEventType Level(string name)
    {
        return name == "warning" ? TraceEventType.Warning : name == "error" ? TraceEventType.Error
             : name == "critical" ? TraceEventType.Critical : TraceEventType.Information;
    }

    // One command; false to stop.
    static bool Command(string path, string[] word, ref TarnwheelTraceListener listener)
    {
        switch (word[0]) {
        case "open":
            listener = new TarnwheelTraceListener(path, uint.Parse(word[2]),
                                                  word[3] == "-" ? null : word[3] + "\n", int.Parse(word[1]));
            listener.Error += (sender, e) => Console.WriteLine("error " + e.Error.Message);
            break;
        case "flush_level":
            listener.FlushLevel = Level(word[1]);
            break;
        case "interval":
            listener.FlushInterval = TimeSpan.FromMilliseconds(int.Parse(word[1]));
            break;
        case "flush":
            listener.Flush();
            break;
        case "close":
            listener.Close();
            break;
        case "log": {
            string record = Record(0, 0, int.Parse(word[1]), int.Parse(word[2]));
            if (word[3] == "info")
                listener.WriteLine(record);
            else
                listener.TraceEvent(null, "test", Level(word[3]), 0, record);
            break;
        }
        case "write":
            try {
                TarnwheelLog.Write(path, Record(0, 0, int.Parse(word[1]), int.Parse(word[2])) + "\n", "app\n", 1);
            } catch (TarnwheelException failure) {
                Console.WriteLine("error " + failure.ErrorCode + " " + failure.ErrorName + " " + failure.Message);
            }
            break;
        case "windows_path": {
            MethodInfo rule = typeof(TarnwheelLog).Assembly.GetType("Tarnwheel.Native")
                .GetMethod("WindowsPath", BindingFlags.NonPublic | BindingFlags.Static);
            Console.WriteLine("path " + rule.Invoke(null, new object[] { string.Join(" ", word, 1, word.Length - 1) }));
            break;
        }
        case "exit":
            return false;
        default:
            throw new InvalidOperationException("unknown command " + string.Join(" ", word));
        }
        return true;
    }
    static int Main(string[] args)
    {
        if (args.Length == 5 && args[0] == "writers")
            return Writers(args[1] == "config", int.Parse(args[2]), int.Parse(args[3]), int.Parse(args[4]));
        if (args.Length == 2 && args[0] == "commands")
            return Commands(args[1]);
        Console.Error.WriteLine("usage: ListenerWriter.exe writers config|code THREADS COUNT WRITER | commands PATH");
        return 2;
    }
}
