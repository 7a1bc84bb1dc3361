// LogScan.cpp - finding the markers and the runs of data between them.

#include "LogScan.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>

#if defined(_WIN32) && (defined(__i386__) || defined(__x86_64__))
#include <emmintrin.h>
#endif

#include "Counts.h"
#include "LogFormat.h"

namespace {

// '9' stands for any decimal digit.
const char kMarkerShape[] = "\r\n*$*#@# 9999-99-99 99:99:99 #@#*$*\r\n";
// sizeof counts the terminating zero byte, hence the minus one. The code below reads the shape by
// index up to kEndMarkerSize, so the two must agree.
static_assert(sizeof(kMarkerShape) - 1 == kEndMarkerSize, "marker shape is 37 bytes");

// The search looks for this byte, rare in text, at its place in the lead
// "\r\n*$*#@# ", and then checks the whole shape around it.
const char kSearchByte = '$';
// The shape holds this byte a second time, at 33. A hit there makes FindEndMarker try a start 30
// bytes into the marker, which the shape check turns down.
const size_t kSearchByteAt = 3;

#if defined(_WIN32) && (defined(__i386__) || defined(__x86_64__))
// Sixteen bytes at a time, on any processor with SSE2 (all that run
// Windows 8 or later; the 64-bit ones always).
__attribute__((target("sse2"))) const char *FindSearchByteSse2(const char *from, const char *stop)
{
    const __m128i wanted = _mm_set1_epi8(kSearchByte);
    // A load takes sixteen bytes, so it is done only while that many are left before stop; the
    // last 15 or fewer go one at a time below.
    for (; stop - from >= 16; from += 16) {
        // Bit i of hits is set when byte i equals the search byte, so the lowest set bit is the
        // first hit: hits of 0x28 (bits 3 and 5) gives from + 3. The load is the unaligned one, as
        // a search may begin at any address.
        int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i *)from), wanted));
        if (hits != 0)
            return from + __builtin_ctz((unsigned)hits);
    }
    for (; from < stop; ++from)
        if (*from == kSearchByte)
            return from;
    return nullptr;
}
#endif

// The first search byte in [from, stop), or nullptr: the C library's memchr
// where it is fast (glibc's); on Windows, whose msvcrt.dll (Wine's too)
// looks at one byte at a time, sixteen at a time with SSE2, else four.
const char *FindSearchByte(const char *from, const char *stop)
{
#if !defined(_WIN32)
    return (const char *)memchr(from, kSearchByte, (size_t)(stop - from));
#else
#if defined(__i386__) || defined(__x86_64__)
    // Asked of the processor once, on the first call, and kept for the later ones.
    static const bool sse2 = __builtin_cpu_supports("sse2");
    if (sse2)
        return FindSearchByteSse2(from, stop);
#endif
    // A word XOR the byte repeated has a zero byte where the byte is.
    const uint32_t ones = 0x01010101u, highs = 0x80808080u, wanted = ones * (unsigned char)kSearchByte;
    for (; stop - from >= 4; from += 4) {
        uint32_t word;
        // Copied rather than read through a cast pointer, because from need not be aligned to four
        // bytes.
        memcpy(&word, from, 4);
        word ^= wanted;
        // Nonzero exactly when some byte of word is zero. With '$' as 0x24, the word 0x41244141
        // becomes 0x65006565 after the XOR, and the test leaves 0x00800000. The break keeps from
        // at the start of that word, and the loop below finds which byte it was, so byte order
        // plays no part.
        if (((word - ones) & ~word & highs) != 0)
            break;
    }
    for (; from < stop; ++from)
        if (*from == kSearchByte)
            return from;
    return nullptr;
#endif
}

// Compares bytes with the part of the shape that starts at shapeStart, so one routine serves a
// whole marker, the head of a truncated one and the tail of a covered one. shapeStart + length
// must not pass 37. Digits are checked only for being digits: a month of 99 fits. A length of 0
// fits too, which ClassifyLog makes use of.
bool MatchesShape(const char *bytes, size_t shapeStart, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        char want = kMarkerShape[shapeStart + i];
        char c = bytes[i];
        bool good = want == '9' ? (c >= '0' && c <= '9') : c == want;
        if (!good)
            return false;
    }
    return true;
}

}  // namespace

ByteRange LogState::OlderArea() const
{
    if (!Good() || offset == 0)
        return ByteRange{0, 0};
    // The cast makes the sum 64 bits wide; offset is 32 bits and could wrap near 4 GiB. With W at
    // 1000 in a file of 5000 bytes the area is [1037, 5000). A good state has W + 37 <= size, so
    // begin never passes end.
    return ByteRange{offset + (uint64_t)kEndMarkerSize, size};
}

LogState ClassifyLog(uint64_t size, const char *record, size_t recordLength, const char *atOffset,
                     size_t atOffsetLength)
{
    LogState state;
    state.size = size;
    if (size < kControlRecordSize || recordLength < kControlRecordSize) {
        state.problem = LogProblem::kTooShort;
        return state;
    }
    // Kept in the state apart from the problem: a caller can tell a sound record whose W leads
    // nowhere from a file with no record at all, as LogView::Check does.
    state.recordValid = HasControlRecordMarkers((const unsigned char *)record);
    if (!state.recordValid) {
        state.problem = LogProblem::kNoControlRecord;
        return state;
    }
    state.offset = GetControlRecordOffset((const unsigned char *)record);
    // Widened to 64 bits so that w + kEndMarkerSize below cannot wrap.
    uint64_t w = state.offset;
    if (w == 0)
        return state;
    // The order matters, as each test relies on the ones before it. In a file of 1000 bytes, W =
    // 1001 is beyond the end; W = 980 leaves 20 bytes, which must be the first 20 of a marker to
    // count as a truncated one; W = 1000 leaves none, and that counts as truncated too. Only with
    // W <= 963 is a whole marker looked for.
    if (w < kDataAreaStart)
        state.problem = LogProblem::kOffsetInsideRecord;
    else if (w > size)
        state.problem = LogProblem::kOffsetBeyondEnd;
    else if (w + kEndMarkerSize > size)
        state.problem = atOffsetLength == size - w && MatchesShape(atOffset, 0, atOffsetLength)
                            ? LogProblem::kTruncatedMarker
                            : LogProblem::kNoMarkerAtOffset;
    else if (atOffsetLength < kEndMarkerSize || !IsEndMarker(atOffset))
        state.problem = LogProblem::kNoMarkerAtOffset;
    return state;
}

bool IsEndMarker(const char *bytes)
{
    return MatchesShape(bytes, 0, kEndMarkerSize);
}

size_t FindEndMarker(const char *bytes, size_t length, size_t from)
{
    // The length is tested first, because length - kEndMarkerSize would wrap round for a shorter
    // buffer.
    if (length < kEndMarkerSize || from > length - kEndMarkerSize)
        return SIZE_MAX;
    const char *at = bytes + from + kSearchByteAt;
    // The last possible marker starts at length - 37 and has its search byte at length - 34, so
    // stop is one past that. With length 37 and from 0 there is a single place to look, index 3.
    // These bounds also keep the shape check on each hit inside the buffer.
    const char *stop = bytes + length - kEndMarkerSize + kSearchByteAt + 1;
    while (at < stop) {
        const char *hit = FindSearchByte(at, stop);
        if (hit == nullptr)
            break;
        if (IsEndMarker(hit - kSearchByteAt))
            return (size_t)(hit - kSearchByteAt - bytes);
        // Only one byte is passed over after a failed candidate, since a true marker may start
        // within the 37 bytes just turned down.
        at = hit + 1;
    }
    return SIZE_MAX;
}

// Each length tried is matched against the last bytes of the shape. The bytes ":07:09 #@#*$*\r\n"
// fail at 9, which wants a space first, and fit at 15.
size_t CutMarkerTail(const char *bytes, size_t available)
{
    // The shortest tail that fits: a longer one would mean the data after a
    // short tail happened to repeat the marker's tail, which is less likely
    // than the data after a long one not doing so.
    for (size_t length = kMinimumCutTail; length < kEndMarkerSize && length <= available; ++length)
        if (MatchesShape(bytes, kEndMarkerSize - length, length))
            return length;
    return 0;
}

void MarkerSearch::Feed(uint64_t offset, const char *bytes, size_t length,
                        const std::function<void(uint64_t, const char *)> &found)
{
    const size_t kEdge = kEndMarkerSize - 1;
    // A piece that does not continue the last one starts a new stretch. The saved edge is dropped,
    // or bytes that are not neighbours in the file could join into a marker. end_ starts at
    // UINT64_MAX, so the first piece normally takes this path.
    if (offset != end_) {
        edgeLength_ = 0;
        from_ = offset;
    }
    end_ = offset + length;
    // One that begins in the last piece and ends in this one: at most one
    // begins in fewer bytes than a marker has.
    if (edgeLength_ > 0) {
        // Room for the saved edge and the head of the new piece, at most 36 bytes each. A marker
        // that starts in the edge needs no more than 36 bytes of the new piece.
        char joined[2 * kEdge];
        const size_t head = std::min(length, kEdge);
        memcpy(joined, edge_, edgeLength_);
        memcpy(joined + edgeLength_, bytes, head);
        const uint64_t base = offset - edgeLength_;
        // Skips the part of the edge that a marker already reported covers, so that its bytes
        // cannot serve for a second one.
        size_t from = from_ > base ? (size_t)std::min<uint64_t>(from_ - base, edgeLength_) : 0;
        size_t hit = FindEndMarker(joined, edgeLength_ + head, from);
        if (hit != SIZE_MAX && hit < edgeLength_) {
            // If the edge covers [964, 1000) and a marker starts at 980, 20 of its bytes are in
            // the edge and 17 in this piece; hit is 16, and the search goes on at 1017. The
            // pointer given to found leads into joined, which lasts only for this call.
            found(base + hit, joined + hit);
            from_ = base + hit + kEndMarkerSize;
        }
    }
    for (;;) {
        uint64_t start = from_ > offset ? from_ - offset : 0;
        size_t hit = start > length ? SIZE_MAX : FindEndMarker(bytes, length, (size_t)start);
        if (hit == SIZE_MAX)
            break;
        found(offset + hit, bytes + hit);
        from_ = offset + hit + kEndMarkerSize;
    }
    // 36 bytes are kept, one fewer than a marker, so the edge never holds a whole one to be found
    // again.
    if (length >= kEdge) {
        memcpy(edge_, bytes + length - kEdge, kEdge);
        edgeLength_ = kEdge;
    } else {
        // A short piece adds to the edge and pushes out its oldest bytes: with 30 kept and a piece
        // of 10, 26 stay and the total is 36. The move overlaps itself, hence memmove.
        size_t keep = std::min(edgeLength_, kEdge - length);
        memmove(edge_, edge_ + edgeLength_ - keep, keep);
        memcpy(edge_ + keep, bytes, length);
        edgeLength_ = keep + length;
    }
}

void MarkerDisorder::Add(uint64_t offset, const char *marker)
{
    // The lowest offset wins, not the first call, so the markers may be added in any order.
    if (count++ == 0 || offset < first) {
        first = offset;
        timestamp.assign(marker + kTimestampAt, kTimestampSize);
    }
}

uint64_t MarkerTime(const char *marker)
{
    // Drops the separators and reads the 14 digits as one number, which fits easily in 64 bits.
    // The fields are padded to a fixed width, so comparing the numbers compares the times.
    uint64_t time = 0;
    for (size_t i = kTimestampAt; i < kTimestampAt + kTimestampSize; ++i)
        if (marker[i] >= '0' && marker[i] <= '9')
            time = time * 10 + (uint64_t)(marker[i] - '0');
    return time;
}

std::string DescribeProblem(const LogState &state)
{
    std::string w = std::to_string(state.offset);
    std::string size = std::to_string(state.size);
    switch (state.problem) {
    case LogProblem::kNone:
        return "no problem";
    case LogProblem::kTooShort:
        return "file of " + Bytes(state.size) + " is too short for a control record (12 bytes)";
    case LogProblem::kNoControlRecord:
        return "not a log file of this format: no control record (\"BEG\" ... \"END\\r\\n\") at its start";
    case LogProblem::kOffsetInsideRecord:
        return "write offset " + w + " lies inside the control record";
    case LogProblem::kOffsetBeyondEnd:
        return "write offset " + w + " lies beyond the end of the file (" + size + " bytes)";
    case LogProblem::kTruncatedMarker:
        return "end marker at " + w + " is cut off by the end of the file (" + size + " bytes)";
    case LogProblem::kNoMarkerAtOffset:
        return "no end marker at the write offset " + w;
    }
    return "unknown problem";
}

// runBegin_ is set from position_, which works because the class declares position_ first. A begin
// at or past end gives a scan that is done at once and tells the sink nothing.
OlderAreaScan::OlderAreaScan(uint64_t begin, uint64_t end)
    : end_(end), position_(std::min(begin, end)), runBegin_(position_), done_(begin >= end)
{
}

void OlderAreaScan::Feed(const char *window, size_t length, ScanSink &sink)
{
    // The window's first byte stays at start while position_ moves on, so at() keeps turning file
    // offsets into window addresses all through the loop.
    const uint64_t start = position_;
    const uint64_t windowEnd = std::min(start + length, end_);
    const bool reachesEnd = windowEnd == end_;
    auto at = [&](uint64_t offset) { return window + (size_t)(offset - start); };

    while (!done_) {
        if (skippingTails_) {
            // A tail is decided on from up to 36 bytes.
            uint64_t needed = std::min<uint64_t>(position_ + kEndMarkerSize - 1, end_);
            // Too few bytes to decide on a tail: nothing changes, and the next window starts at
            // the same position. At the end of the area fewer than 36 bytes are enough, as no more
            // will come.
            if (windowEnd < needed)
                return;
            size_t cut = CutMarkerTail(at(position_), (size_t)(needed - position_));
            if (cut > 0) {
                sink.OnCutTail(position_, cut);
                position_ += cut;
                // Looks again from the end of this tail, as several may follow one another.
                continue;
            }
            skippingTails_ = false;
            runBegin_ = position_;
            continue;
        }

        // The first marker that starts at position_ or later and fits in the
        // window: its search byte lies in [position_ + 3, windowEnd - 34).
        uint64_t found = UINT64_MAX;
        if (windowEnd >= position_ + kEndMarkerSize) {
            size_t hit = FindEndMarker(at(position_), (size_t)(windowEnd - position_), 0);
            if (hit != SIZE_MAX)
                found = position_ + hit;
        }
        if (found != UINT64_MAX) {
            if (found > runBegin_)
                sink.OnRun(runBegin_, found);
            // The position and the state move past the marker before the sink is told, so the scan
            // is consistent even when the sink asks to stop there.
            uint64_t runBegin = runBegin_;
            position_ = found + kEndMarkerSize;
            skippingTails_ = true;
            if (!sink.OnMarker(found, at(found), runBegin)) {
                stopped_ = true;
                done_ = true;
            }
            continue;
        }
        // No further marker fits before the end, so the rest is data, the beginning of a cut-off
        // marker included.
        if (reachesEnd) {
            if (end_ > runBegin_)
                sink.OnRun(runBegin_, end_);
            position_ = end_;
            done_ = true;
            return;
        }
        // Every start up to windowEnd - 37 is decided; the next window
        // begins with the last 36 bytes of this one.
        if (windowEnd >= position_ + kEndMarkerSize)
            position_ = windowEnd - (kEndMarkerSize - 1);
        // runBegin_ stays where it was, so a run across many windows is told once, whole. A window
        // over [5000, 6000) with no marker moves position_ to 5964.
        return;
    }
}

MarkerOrder::MarkerOrder(ScanSink &sink, uint64_t newest, uint64_t trustFrom)
    : sink_(sink), newest_(newest), trustFrom_(trustFrom)
{
}

void MarkerOrder::GiveRun()
{
    if (haveRun_)
        sink_.OnRun(run_.begin, run_.end);
    haveRun_ = false;
}

void MarkerOrder::OnRun(uint64_t begin, uint64_t end)
{
    if (stopped_)
        return;
    // Data after a held marker waits in after_, since its place depends on what the marker turns
    // out to be. The scan tells at most one run between two markers, so neither slot is filled
    // twice.
    if (held_) {
        haveAfter_ = true;
        after_ = ByteRange{begin, end};
    } else {
        haveRun_ = true;
        run_ = ByteRange{begin, end};
    }
}

void MarkerOrder::OnCutTail(uint64_t offset, uint64_t length)
{
    if (stopped_)
        return;
    if (!held_) {
        // After the marker the region follows, or one already given on.
        sink_.OnCutTail(offset, length);
        return;
    }
    // An empty range means no tail yet. Tails follow one another without a gap, so one range
    // covers them all.
    if (tails_.end == tails_.begin)
        tails_.begin = offset;
    tails_.end = offset + length;
}

bool MarkerOrder::Decide(bool haveNext, uint64_t next, bool more)
{
    held_ = false;
    const uint64_t time = MarkerTime(heldBytes_);
    // With newest_ at 100, a held time of 120 is data. A held time of 80 before a next of 90 is
    // data too, but before a next of 130 it is kept, since 130 is itself out of order. The
    // evidence is asked only when the times have kept the marker.
    const bool disordered = !keepLast_ && (time > newest_ || (haveNext && next <= newest_ && time < next) ||
                                           (evidence_ && evidence_(heldAt_, heldRunBegin_, heldBytes_, more)));
    const uint64_t tailsEnd = tails_.end > tails_.begin ? tails_.end : heldAt_ + kEndMarkerSize;
    const uint64_t end = haveAfter_ ? after_.end : tailsEnd;
    if (disordered) {
        disorder_.Add(heldAt_, heldBytes_);
        sink_.OnDataMarker(heldAt_, heldBytes_);
        // The marker, its tails and the run after it join the run before: [100, 200), a marker at
        // 200, a tail to 250 and a run to 400 become [100, 400). newest_ stays, so this marker's
        // time does not judge later ones.
        run_ = ByteRange{haveRun_ ? run_.begin : heldAt_, end};
        haveRun_ = true;
    } else {
        newest_ = time;
        // The sink must hear things in file order: the run, then the marker that ends it, then the
        // tails behind it.
        GiveRun();
        if (!sink_.OnMarker(heldAt_, heldBytes_, heldRunBegin_))
            return !(stopped_ = true);
        if (tails_.end > tails_.begin)
            sink_.OnCutTail(tails_.begin, tails_.end - tails_.begin);
        // The run after the kept marker is now the run before the next one.
        haveRun_ = haveAfter_;
        run_ = after_;
    }
    haveAfter_ = false;
    tails_ = ByteRange{0, 0};
    return true;
}

bool MarkerOrder::OnMarker(uint64_t offset, const char *marker, uint64_t runBegin)
{
    if (stopped_)
        return false;
    const uint64_t time = MarkerTime(marker);
    // The held marker is decided first, because that may change run_, from which dataFrom is
    // taken.
    if (held_ && !Decide(true, time, true))
        return false;
    // After a merge the gathered run begins earlier than the scan's runBegin, which knows nothing
    // of the marker taken for data.
    const uint64_t dataFrom = haveRun_ ? run_.begin : runBegin;
    if (offset >= trustFrom_) {
        // Taken over even when it is later than the last one kept; the markers after it are then
        // judged against this time.
        newest_ = time;
        GiveRun();
        if (!sink_.OnMarker(offset, marker, dataFrom))
            return !(stopped_ = true);
        return true;
    }
    held_ = true;
    heldAt_ = offset;
    heldRunBegin_ = dataFrom;
    // Copied, because marker points into the scan's window, which may be gone when the next marker
    // comes.
    memcpy(heldBytes_, marker, kEndMarkerSize);
    return true;
}

void MarkerOrder::Finish(bool keepLast)
{
    if (stopped_)
        return;
    keepLast_ = keepLast;
    if (held_ && !Decide(false, 0, false))
        return;
    // What is left is the run after the last marker, or the only run of a region without markers.
    GiveRun();
}
