"""tarnwheel.Handler: logging's records as lines of a Tarnwheel log."""

import logging
import os
import sys
import threading
import time
import weakref

from . import _library

# What one block may hold so that it fits the log: the control record, the
# header, the block and the 40 bytes the writer's size test allows for the
# end marker, all within the limit. The writer takes limits above 2048 MiB
# as 2048.
CONTROL_RECORD = 12
MARKER_ALLOWANCE = 40
LARGEST_LIMIT_MB = 2048


class Handler(logging.Handler):
    """Logs each record, formatted by the handler's formatter and ended by
    terminator, to the circular log PATH of at most MAX_MB MiB, which any
    number of threads and processes may share.

    With a capacity above 1 records are gathered and logged as one block,
    which the log holds exactly as it would hold the records logged one by
    one: at capacity, at a record of flush_level or above, flush_interval
    seconds after the first record gathered, before a record that would make
    the block larger than what fits in the log, on flush() and close(), at
    interpreter exit (logging.shutdown) and when a multiprocessing child
    ends; flush_level None flushes at no level, flush_interval None at no
    time. After close() and after that end, each record is logged at once.
    Gathered records are lost if the process dies without any of these (a
    crash, a kill, os._exit).

    Errors go to handleError, as with logging's own handlers; when a block
    fails, the exception names how many records it held.
    """

    # The platform's line end, as a text file would have it.
    terminator = os.linesep

    def __init__(self, path, max_mb, header=None, encoding="utf-8", capacity=1,
                 flush_level=logging.ERROR, flush_interval=None):
        super().__init__()
        _library.check_max_mb(max_mb)
        if max_mb < 1:
            raise ValueError("tarnwheel: max_mb must be at least 1")
        if capacity < 1:
            raise ValueError("tarnwheel: capacity must be at least 1")
        if flush_interval is not None and flush_interval <= 0:
            raise ValueError("tarnwheel: flush_interval must be above 0 seconds, or None")
        self.path = os.fspath(path)
        self.max_mb = max_mb
        self.encoding = encoding
        self.capacity = capacity
        self.flush_level = flush_level
        self.flush_interval = flush_interval
        self._path = _library.encode_path(path)
        self._header = _library.encode_header(header, encoding)
        self._function = _library.load_library()
        limit = min(max_mb, LARGEST_LIMIT_MB) * 1024 * 1024
        self._largest_block = limit - CONTROL_RECORD - len(self._header or b"") - MARKER_ALLOWANCE
        self._pending = []
        self._pending_bytes = 0
        self._first_pending = None
        self._gathering = True
        self._end_flush = None
        self._closed = False
        self._due = None
        self._timer = None
        self._wake = threading.Condition(self.lock)
        if capacity > 1 and hasattr(os, "register_at_fork"):
            handler = weakref.ref(self)
            os.register_at_fork(after_in_child=lambda: _after_fork_in_child(handler))

    def __repr__(self):
        return f"<{type(self).__name__} {self.path} ({logging.getLevelName(self.level)})>"

    def emit(self, record):
        try:
            data = (self.format(record) + self.terminator).encode(self.encoding)
            if self.capacity == 1 or not self._gathering:
                _library.call(self._function, self._path, data, self._header, self.max_mb)
                return
        except Exception:
            self.handleError(record)
            return
        # A block never grows past what fits: the records gathered go first.
        # A record that does not fit alone is logged alone, as it would be
        # without gathering (the writer writes it whole, past the limit).
        if self._pending and self._pending_bytes + len(data) > self._largest_block:
            self._flush_pending()
        if not self._pending:
            self._flush_when_process_ends()
        self._pending.append(data)
        self._pending_bytes += len(data)
        if self._first_pending is None:
            self._first_pending = record
            if self.flush_interval is not None:
                self._start_interval()
        if (len(self._pending) >= self.capacity or self._pending_bytes >= self._largest_block
                or (self.flush_level is not None and record.levelno >= self.flush_level)):
            self._flush_pending()

    def flush(self):
        with self.lock:
            if self._pending:
                self._flush_pending()

    def close(self):
        with self.lock:
            try:
                if self._pending:
                    self._flush_pending()
            finally:
                self._gathering = False
                self._closed = True
                self._wake.notify_all()
                super().close()

    def _flush_pending(self):
        # Under the handler's lock. The records leave the buffer whatever
        # the call's outcome: a failed block is reported, not retried, so
        # that a log that stays unwritable cannot hold up the program.
        data = b"".join(self._pending)
        records, first = len(self._pending), self._first_pending
        self._pending = []
        self._pending_bytes = 0
        self._first_pending = None
        self._due = None
        try:
            _library.call(self._function, self._path, data, self._header, self.max_mb, records)
        except Exception:
            self.handleError(first)

    def _flush_when_process_ends(self):
        # A multiprocessing child ends through os._exit (fork, forkserver),
        # where neither atexit nor logging.shutdown runs; what it does run
        # first are multiprocessing's finalisers. A child starts with none of
        # its parent's, so each process registers its own, with its first
        # gathered record. Without multiprocessing there is nothing to do.
        util = sys.modules.get("multiprocessing.util")
        if util is not None and (self._end_flush is None or not self._end_flush.still_active()):
            # exitpriority 0: after multiprocessing's own finalisers, which
            # may log, and before the process waits for its children.
            self._end_flush = util.Finalize(self, _flush_at_process_end, args=(weakref.ref(self),),
                                            exitpriority=0)

    def _end_of_process(self):
        # What the process logs after this (its threads as they finish, later
        # finalisers) goes at once: nothing would flush it any more.
        with self.lock:
            self._gathering = False
            if self._pending:
                self._flush_pending()

    def _start_interval(self):
        self._due = time.monotonic() + self.flush_interval
        if self._timer is None:
            self._timer = threading.Thread(target=self._flush_when_due, daemon=True,
                                           name=f"tarnwheel flush {self.path}")
            self._timer.start()
        else:
            self._wake.notify()

    def _flush_when_due(self):
        # Daemon thread: interpreter exit does not wait for it, and
        # logging.shutdown flushes what it would have.
        with self.lock:
            while not self._closed:
                if self._due is None:
                    self._wake.wait()
                    continue
                left = self._due - time.monotonic()
                if left > 0:
                    self._wake.wait(left)
                elif self._pending:
                    self._flush_pending()
                else:
                    self._due = None

    def _forget_parents_records(self):
        # A forked child holds a copy of the parent's gathered records, which
        # the parent logs itself; the timer thread did not come along.
        self._pending = []
        self._pending_bytes = 0
        self._first_pending = None
        self._due = None
        self._timer = None
        self._wake = threading.Condition(self.lock)


def _flush_at_process_end(handler):
    handler = handler()
    if handler is not None:
        handler._end_of_process()


def _after_fork_in_child(handler):
    handler = handler()
    if handler is not None:
        handler._forget_parents_records()
