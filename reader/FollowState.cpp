// FollowState.cpp - the state file's text, written and read.

#include "FollowState.h"

#include <stdio.h>

#include <sstream>

#include "LogFormat.h"

namespace {

// Turns a FollowState into lines of text and back, so that a follower started again can go on
// where it stopped. EncodeState writes a heading, then keyword lines in a fixed order, with a
// count ahead of each list, and closes with a hash over all the text before it. DecodeState checks
// heading and hash first, then reads the lines in that same order through Lines and tests each
// value before it is kept. The two must change together: a field added, dropped or moved in one
// needs the same in the other.
const char kFirstLine[] = "tarnwheel-read follow state 1";
// More than a follower ever holds: a file that claims more is no state file.
const uint64_t kMostWindows = (kWholeDigestLimit / kWindowSize) * 2 + kSampledWindows;
const uint64_t kMostSteps = 16;

// An empty string becomes "-", since an empty field would vanish between the spaces and the reader
// would take the next word in its place. A lone "-" can't be mistaken for bytes, which take two
// digits each.
std::string Hex(const std::string &bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    if (bytes.empty())
        return "-";
    std::string out;
    out.reserve(bytes.size() * 2);
    // The bytes are taken as unsigned so that one of 0x80 or more gives an index from 8 to 15 and
    // not a negative one.
    for (unsigned char byte : bytes) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

// Takes only what Hex writes: lower-case digits in pairs, or "-". On false, `bytes` may hold the
// part decoded so far.
bool Unhex(const std::string &text, std::string *bytes)
{
    bytes->clear();
    if (text == "-")
        return true;
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j) {
            char c = text[j];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return false;
            // The first digit is the high half: "4a" gives 4, then 4 * 16 + 10 = 74.
            value = value * 16 + digit;
        }
        *bytes += (char)value;
    }
    return true;
}

// kNowhere is written as "-", which ReadNumber turns back into kNowhere.
std::string Number(uint64_t value)
{
    return value == kNowhere ? std::string("-") : std::to_string(value);
}

bool ReadNumber(std::istream &in, uint64_t *value)
{
    std::string word;
    if (!(in >> word))
        return false;
    if (word == "-") {
        *value = kNowhere;
        return true;
    }
    // The digits are checked here because std::stoull would accept a sign and stop quietly at
    // trailing letters.
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos || word.size() > 20)
        return false;
    *value = std::stoull(word);
    return true;
}

std::string HashText(const std::string &text)
{
    // Sixteen digits and the terminating zero; the padding keeps the width fixed.
    char hash[17];
    snprintf(hash, sizeof hash, "%016llx", (unsigned long long)HashBytes(text.data(), text.size()));
    return hash;
}

// The next line, split into words after its keyword.
class Lines {
public:
    explicit Lines(const std::string &text) : in_(text) {}
    // The line is used up even when its keyword doesn't match, so a caller can't try another
    // keyword on it.
    bool Next(const char *keyword, std::istringstream *words)
    {
        std::string line, word;
        if (!std::getline(in_, line))
            return false;
        // str() leaves the stream's flags as they are: without clear(), the end reached in the
        // line before would make every read from this one fail.
        words->clear();
        words->str(line);
        return (*words >> word) && word == keyword;
    }
    // For lines without a keyword, such as list entries: the stream is left at the first word.
    bool Next(std::istringstream *words)
    {
        std::string line;
        if (!std::getline(in_, line))
            return false;
        words->clear();
        words->str(line);
        return true;
    }

private:
    std::istringstream in_;
};

}  // namespace

std::string EncodeState(const FollowState &state)
{
    std::ostringstream out;
    const Look &look = state.look;
    out << kFirstLine << "\n";
    out << "log " << Hex(state.path) << "\n";
    // Written as it stands, not in hex: the reader takes the rest of the line, so spaces inside it
    // survive.
    out << "identity " << state.identity << "\n";
    out << "look " << Hex(look.record) << " " << look.state.size << " " << Hex(look.tail) << " " << Hex(look.marker)
        << "\n";
    out << "windows " << look.digest.windows.size() << "\n";
    for (const DigestWindow &window : look.digest.windows) {
        char hash[17];
        snprintf(hash, sizeof hash, "%016llx", (unsigned long long)window.hash);
        out << window.begin << " " << window.length << " " << hash << "\n";
    }
    out << "known " << state.known.list.size() << " " << Number(state.known.knownTo) << "\n";
    for (const KnownMarker &marker : state.known.list)
        out << marker.offset << " " << marker.runBegin << " " << Hex(marker.marker) << " " << Hex(marker.before)
            << "\n";
    out << "plan " << state.plan.older.size() << " " << Number(state.plan.cycleFrom) << " "
        << (state.plan.cycleBreak ? 1 : 0) << "\n";
    for (const PlanStep &step : state.plan.older)
        out << (step.kind == PlanStep::kRange ? "range " : "runs ") << step.begin << " " << step.end << " "
            << (step.breakBefore ? 1 : 0) << "\n";
    out << "held " << Hex(state.held) << "\n";
    std::string text = out.str();
    // The hash covers everything up to the word "check", the line feed before it included.
    return text + "check " + HashText(text) + "\n";
}

bool DecodeState(const std::string &text, FollowState *state, std::string *problem)
{
    // The last "check " counts, as the hash line is the last one written.
    size_t check = text.rfind("check ");
    // The comparison runs to the end of the text, so a file cut short, changed or with anything
    // after its hash line is refused before a field is parsed.
    if (text.compare(0, sizeof kFirstLine - 1, kFirstLine) != 0 || check == std::string::npos ||
        text.compare(check, std::string::npos, "check " + HashText(text.substr(0, check)) + "\n") != 0) {
        *problem = "not a whole state file of this tarnwheel-read";
        return false;
    }
    *problem = "its contents do not hold together";
    // Filled on the side and copied out at the end, so `*state` is untouched when decoding fails.
    FollowState read;
    Lines lines(text.substr(0, check));
    std::istringstream words;
    std::string hex;
    // The first Next only steps past the heading, already compared above.
    if (!lines.Next(&words) || !lines.Next("log", &words) || !(words >> hex) || !Unhex(hex, &read.path))
        return false;
    if (!lines.Next("identity", &words))
        return false;
    std::getline(words >> std::ws, read.identity);

    Look &look = read.look;
    std::string tail, marker;
    if (!lines.Next("look", &words) || !(words >> hex) || !Unhex(hex, &look.record) ||
        !ReadNumber(words, &look.state.size) || !(words >> tail) || !Unhex(tail, &look.tail) ||
        !(words >> marker) || !Unhex(marker, &look.marker) || look.record.size() != kControlRecordSize)
        return false;
    // Only the size, record and marker are stored; the rest of the state is worked out from them
    // again, so it can't disagree with them.
    look.state = ClassifyLog(look.state.size, look.record.data(), look.record.size(), look.marker.data(),
                             look.marker.size());
    if (!look.state.HasBlock())
        return false;

    uint64_t count = 0;
    if (!lines.Next("windows", &words) || !ReadNumber(words, &count) || count > kMostWindows)
        return false;
    for (uint64_t i = 0; i < count; ++i) {
        DigestWindow window;
        uint64_t length = 0;
        std::string hash;
        if (!lines.Next(&words) || !ReadNumber(words, &window.begin) || !ReadNumber(words, &length) ||
            !(words >> hex) || !Unhex(hex, &hash) || hash.size() != 8 || length == 0 || length > kSampledWindowSize ||
            window.begin + length > look.state.size)
            return false;
        window.length = (uint32_t)length;
        window.hash = 0;
        // Most significant byte first, matching the %016llx it was written with: final bytes 01
        // and ff give 1 * 256 + 255 = 511.
        for (unsigned char byte : hash)
            window.hash = window.hash << 8 | byte;
        look.digest.windows.push_back(window);
    }

    if (!lines.Next("known", &words) || !ReadNumber(words, &count) || !ReadNumber(words, &read.known.knownTo) ||
        count > kKnownMarkers)
        return false;
    // Offsets must rise strictly from one marker to the next, so a duplicate is refused too.
    for (uint64_t i = 0; i < count; ++i) {
        KnownMarker known;
        std::string before;
        if (!lines.Next(&words) || !ReadNumber(words, &known.offset) || !ReadNumber(words, &known.runBegin) ||
            !(words >> hex) || !Unhex(hex, &known.marker) || !(words >> before) || !Unhex(before, &known.before) ||
            known.marker.size() != kEndMarkerSize || known.before.size() > kTailSize ||
            (!read.known.list.empty() && known.offset <= read.known.list.back().offset))
            return false;
        read.known.list.push_back(known);
    }

    uint64_t cycleBreak = 0;
    // cycleFrom may equal the look's offset, which means that nothing of the cycle is left to
    // print.
    if (!lines.Next("plan", &words) || !ReadNumber(words, &count) || !ReadNumber(words, &read.plan.cycleFrom) ||
        !ReadNumber(words, &cycleBreak) || count > kMostSteps ||
        (read.plan.cycleFrom != kNowhere &&
         (read.plan.cycleFrom < kDataAreaStart || read.plan.cycleFrom > look.state.offset)))
        return false;
    read.plan.cycleBreak = cycleBreak != 0;
    for (uint64_t i = 0; i < count; ++i) {
        std::string kind;
        PlanStep step;
        uint64_t breakBefore = 0;
        // Each step must lie between the start of the older area and the end of the file as that
        // look found them; an empty step passes.
        if (!lines.Next(&words) || !(words >> kind) || (kind != "range" && kind != "runs") ||
            !ReadNumber(words, &step.begin) || !ReadNumber(words, &step.end) || !ReadNumber(words, &breakBefore) ||
            step.begin > step.end || step.begin < look.state.OlderArea().begin || step.end > look.state.size)
            return false;
        step.kind = kind == "range" ? PlanStep::kRange : PlanStep::kRuns;
        step.breakBefore = breakBefore != 0;
        read.plan.older.push_back(step);
    }
    // Up to 1 MiB (1,048,576 bytes) of an unfinished line is accepted, counted after decoding.
    if (!lines.Next("held", &words) || !(words >> hex) || !Unhex(hex, &read.held) || read.held.size() > 1u << 20)
        return false;
    *state = read;
    // Clears the message set in advance for the early returns.
    problem->clear();
    return true;
}
