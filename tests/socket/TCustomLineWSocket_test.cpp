// The line-mode layer against a scripted loopback peer that decides how the bytes are split
// into receptions.
#include <gtest/gtest.h>

#include "SocketTestPeer.h"

using namespace lp;
using namespace lp::test;

namespace {

// Whether bytes wait in the system's receive buffer of the socket.
bool SystemHasInput(TWSocket& s, int waitMs = 2000) {
    // poll looks without reading and without running the message loop, so the socket object gets
    // no turn to fetch the bytes meanwhile. Bytes the object already holds are not seen here.
    pollfd p{static_cast<int>(s.HSocket()), POLLIN, 0};
    return ::poll(&p, 1, waitMs) == 1;
}

// A line-mode socket connected to the scripted peer. By default each OnDataAvailable reads
// one line with ReceiveStr; events and lines are recorded in order.
struct LineConn {
    ScriptedPeer peer;
    Recorder rec;
    std::vector<std::string> lines;
    std::vector<int> turns; // the dispatch turn of each line
    std::string raw;        // what the handler read with line mode off
    std::vector<std::string> events;
    TWSocket s; // last, so it goes first while the records still exist

    explicit LineConn(bool lineMode = true) {
        // Attached first, so that the handlers assigned below are the ones that stay. The close
        // handler therefore counts rec.closed itself.
        rec.Attach(s);
        s.OnSessionClosed = [this](TObject*, std::uint16_t e) {
            ++rec.closed;
            events.push_back("closed:" + std::to_string(e));
        };
        s.OnDataAvailable = [this](TObject*, std::uint16_t) { ReadOne(); };
        // Set before connecting, so the very first reception is already handled in the wanted
        // mode.
        s.SetLineMode(lineMode);
        EXPECT_TRUE(ConnectTo(s, peer, rec));
    }
    void ReadOne() {
        if (s.LineMode()) {
            std::string l = s.ReceiveStr();
            // Empty means that nothing could be read. An empty line is not lost by this, as it
            // arrives with its line end, "\r\n".
            if (l.empty()) return;
            lines.push_back(l);
            turns.push_back(DispatchTurn());
            events.push_back("line:" + l);
        } else {
            char buf[4096];
            int n = s.Receive(buf, sizeof buf);
            if (n > 0) {
                raw.append(buf, static_cast<std::size_t>(n));
                events.push_back("raw:" + std::string(buf, static_cast<std::size_t>(n)));
            }
        }
    }
    // Lines keep their line ends, so these count as well. After "abc\r\nde" five bytes are
    // delivered and two held, which makes the seven that Taken waits for.
    std::size_t LineBytes() const {
        std::size_t n = 0;
        for (const auto& l : lines)
            n += l.size();
        return n;
    }
    // Pumps until the socket has taken count bytes in total (delivered or held).
    bool Taken(std::size_t count) {
        return PumpUntil(
            [&] { return LineBytes() + raw.size() + static_cast<std::size_t>(s.RcvdCount()) >= count; });
    }
    // Waits for at least count lines; callers compare the whole list afterwards to catch surplus
    // ones.
    bool LinesAre(std::size_t count) {
        return PumpUntil([&] { return lines.size() >= count; });
    }
};

using Lines = std::vector<std::string>;

} // namespace

TEST(TCustomLineWSocket, OneReceptionOfSevenBytesGivesOneLineAndKeepsTheRest) {
    LineConn c;
    c.peer.Send("abc\r\nde");
    ASSERT_TRUE(c.Taken(7));
    PumpFor(50);
    EXPECT_EQ(c.lines, (Lines{"abc\r\n"}));
    // RcvdCount includes the unfinished "de", whereas GetRcvdCount in line mode answers 0 until a
    // line is complete.
    EXPECT_EQ(c.s.RcvdCount(), 2);
    EXPECT_EQ(c.s.GetRcvdCount(), 0); // no complete line waiting
    c.peer.Send("f\r\n");
    ASSERT_TRUE(c.LinesAre(2));
    EXPECT_EQ(c.lines, (Lines{"abc\r\n", "def\r\n"}));
}

// The "<END>" row holds a false start: in "a<EN<END>" the match breaks at the second "<", where a
// new one has to begin. In the "\n" row the "\r" is ordinary content and stays in the line.
TEST(TCustomLineWSocket, EverySplitIntoTwoReceptionsGivesTheSameLines) {
    struct Row {
        std::string lineEnd;
        std::string input;
        Lines lines;
    } rows[] = {
        {"\r\n", "one\r\ntwo\r\n\r\nthree\r\n", {"one\r\n", "two\r\n", "\r\n", "three\r\n"}},
        {"<END>", "a<EN<END><END>bc<END>", {"a<EN<END>", "<END>", "bc<END>"}},
        {"\n", "x\ny\r\n", {"x\n", "y\r\n"}},
    };
    for (const auto& r : rows) {
        // cut runs from 1 to one less than the length, so neither part is empty and the split also
        // falls inside each line end.
        for (std::size_t cut = 1; cut < r.input.size(); ++cut) {
            SCOPED_TRACE(r.input + " cut at " + std::to_string(cut));
            LineConn c;
            c.s.SetLineEnd(r.lineEnd);
            c.peer.Send(r.input.substr(0, cut));
            // Without this wait both parts could arrive as a single reception and the split would
            // not be tested.
            ASSERT_TRUE(c.Taken(cut));
            c.peer.Send(r.input.substr(cut));
            ASSERT_TRUE(c.LinesAre(r.lines.size()));
            PumpFor(5);
            EXPECT_EQ(c.lines, r.lines);
            EXPECT_EQ(c.s.RcvdCount(), 0);
        }
    }
}

TEST(TCustomLineWSocket, ThreeLinesInOneReceptionComeWithinOneNotification) {
    LineConn c;
    c.peer.Send("a\r\nbb\r\nccc\r\n");
    ASSERT_TRUE(c.LinesAre(3));
    EXPECT_EQ(c.lines, (Lines{"a\r\n", "bb\r\n", "ccc\r\n"}));
    // The same dispatch turn for all three shows that the lines were offered one after another
    // while a single message was handled.
    EXPECT_EQ(c.turns[0], c.turns[1]);
    EXPECT_EQ(c.turns[1], c.turns[2]);
}

// Each event reads with room for 2, 2 and 100 bytes. "abcdef\r\n" gives "ab", "cd", "ef\r\n", the
// large buffer stopping at the line end although "XYZ\r\n" is already held. The fourth read must
// then find nothing.
TEST(TCustomLineWSocket, LineReadInPiecesNeverReachesIntoTheNextOne) {
    LineConn c;
    std::vector<std::string> pieces;
    std::vector<int> extra; // what a Receive after the end of the line answered
    bool sentMore = false;
    c.s.OnDataAvailable = [&](TObject*, std::uint16_t) {
        char buf[100];
        int n = c.s.Receive(buf, 2);
        if (n > 0) pieces.emplace_back(buf, static_cast<std::size_t>(n));
        n = c.s.Receive(buf, 2);
        if (n > 0) pieces.emplace_back(buf, static_cast<std::size_t>(n));
        n = c.s.Receive(buf, sizeof buf);
        if (n > 0) pieces.emplace_back(buf, static_cast<std::size_t>(n));
        if (!sentMore) {
            // More input reaches the system while the rest of this reception is still
            // held: reading on must not fetch it past the held bytes.
            sentMore = true;
            c.peer.Send("more\r\n");
            EXPECT_TRUE(SystemHasInput(c.s));
        }
        extra.push_back(c.s.Receive(buf, sizeof buf));
        // Replaces the plain failure result by the negated error code, so the list shows the
        // reason: -10035 is "would block", not a closed connection.
        if (extra.back() < 0) extra.back() = -c.s.LastError();
    };
    c.peer.Send("abcdef\r\nXYZ\r\n");
    ASSERT_TRUE(PumpUntil([&] { return extra.size() >= 3; }));
    EXPECT_EQ(pieces, (Lines{"ab", "cd", "ef\r\n", "XY", "Z\r", "\n", "mo", "re", "\r\n"}));
    EXPECT_EQ(extra, (std::vector<int>{-10035, -10035, -10035}));
}

// Eleven bytes without a line end pass the limit of 10 and are reported with length 11. If they
// are cleared, the "\r\n" sent next forms an empty line; if they are kept, it completes them and
// the line is delivered whole.
TEST(TCustomLineWSocket, LineLimit) {
    for (bool clear : {true, false}) {
        SCOPED_TRACE(clear);
        LineConn c;
        c.s.SetLineLimit(10);
        std::vector<int> reported;
        c.s.OnLineLimitExceeded = [&](TObject*, int len, bool& clearData) {
            reported.push_back(len);
            // Clearing is the default, so a handler that leaves the flag alone loses the held
            // bytes.
            EXPECT_TRUE(clearData);
            clearData = clear;
        };
        c.peer.Send("0123456789A");
        ASSERT_TRUE(PumpUntil([&] { return !reported.empty(); }));
        EXPECT_EQ(reported, (std::vector<int>{11}));
        EXPECT_EQ(c.s.RcvdCount(), clear ? 0 : 11);
        c.peer.Send("\r\n");
        ASSERT_TRUE(c.LinesAre(1));
        EXPECT_EQ(c.lines, (Lines{clear ? "\r\n" : "0123456789A\r\n"}));
    }
}

TEST(TCustomLineWSocket, PartialLastLineAtCloseButNotAfterAbort) {
    // The unfinished "xyz" is offered when the peer closes, and before the close event, so a
    // handler sees all data first.
    LineConn c;
    c.peer.Send("xyz");
    c.peer.CloseConn();
    ASSERT_TRUE(PumpUntil([&] { return c.rec.closed > 0; }));
    EXPECT_EQ(c.events, (Lines{"line:xyz", "closed:0"}));

    // Aborted with bytes held: nothing is delivered.
    c.events.clear();
    // Reset so that the count describes the new connection and not the previous one.
    c.rec.connected = 0;
    ASSERT_TRUE(ConnectTo(c.s, c.peer, c.rec));
    c.peer.Send("uvw");
    // "uvw" has no line end, so it is certain to be held and undelivered when Abort is called.
    ASSERT_TRUE(PumpUntil([&] { return c.s.RcvdCount() == 3; }));
    c.s.Abort();
    // Checked without pumping: the close event comes from inside Abort.
    EXPECT_EQ(c.events, (Lines{"closed:0"}));

    // The abort concerned that connection only: the next one's last line still comes.
    c.events.clear();
    c.rec.connected = 0;
    ASSERT_TRUE(ConnectTo(c.s, c.peer, c.rec));
    c.peer.Send("rst");
    c.peer.CloseConn();
    ASSERT_TRUE(PumpUntil([&] { return c.events.size() >= 2; }));
    EXPECT_EQ(c.events, (Lines{"line:rst", "closed:0"}));
}

TEST(TCustomLineWSocket, SwitchingLineModeOffReoffersHeldBytesBeforeNewInput) {
    LineConn c;
    c.peer.Send("abc\r\nde");
    ASSERT_TRUE(c.Taken(7));
    c.s.SetLineMode(false);
    EXPECT_EQ(c.raw, ""); // offered from the message loop, not from inside SetLineMode
    c.peer.Send("NEW");
    // "NEW" now waits in the system while "de" is still held, and no message has been handled
    // since the switch. Reading the system first would turn the order round.
    ASSERT_TRUE(SystemHasInput(c.s));
    ASSERT_TRUE(PumpUntil([&] { return c.raw.size() >= 5; }));
    EXPECT_EQ(c.events, (Lines{"line:abc\r\n", "raw:de", "raw:NEW"}));
}

TEST(TCustomLineWSocket, HandlerSwitchingLineModeOffGetsTheRestRawAndInOrder) {
    LineConn c;
    c.s.OnDataAvailable = [&](TObject*, std::uint16_t) {
        c.ReadOne();
        // With one line read, the switch happens right after "first". When line mode is turned on
        // again below, the count has reached 2, so the handler leaves it on.
        if (c.s.LineMode() && c.lines.size() == 1) c.s.SetLineMode(false);
    };
    c.peer.Send("first\r\nsecond\r\nthird");
    // 13 bytes are "second\r\n" with 8 and "third" with 5.
    ASSERT_TRUE(PumpUntil([&] { return c.raw.size() >= 13; }));
    PumpFor(20);
    EXPECT_EQ(c.lines, (Lines{"first\r\n"}));
    EXPECT_EQ(c.raw, "second\r\nthird");
    // And back on: the next lines are lines again.
    c.s.SetLineMode(true);
    c.peer.Send("fourth\r\n");
    ASSERT_TRUE(c.LinesAre(2));
    EXPECT_EQ(c.lines[1], "fourth\r\n");
}

// echoed is what the peer gets back. A backspace is echoed as "\b \b": step back, overwrite with a
// blank, step back again. With nothing to delete, no echo is sent for it. A tab becomes blanks up
// to the next multiple of 8: seven after "a", eight after "12345678". Without editing, both the
// line and the echo keep the raw bytes.
TEST(TCustomLineWSocket, LineEditAndLineEcho) {
    struct Row {
        const char* name;
        bool edit, echo;
        std::vector<std::string> receptions;
        std::string line;
        std::string echoed;
    } rows[] = {
        {"backspace", true, true, {"ab\bc\r\n"}, "ac\r\n", "ab\b \bc\r\n"},
        {"backspace without echo", true, false, {"ab\bc\r\n"}, "ac\r\n", ""},
        {"tab to column 8", true, true, {"a\tb\r\n"}, "a       b\r\n", "a       b\r\n"},
        {"tab at column 8", true, false, {"12345678\tb\r\n"}, "12345678        b\r\n", ""},
        {"backspace on nothing", true, true, {"\bx\r\n"}, "x\r\n", "x\r\n"},
        {"backspace into an earlier reception",
         true,
         true,
         {"ab", "\b\bz\r\n"},
         "z\r\n",
         "ab\b \b\b \bz\r\n"},
        {"echo without editing", false, true, {"ab\bc\r\n"}, "ab\bc\r\n", "ab\bc\r\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        LineConn c;
        c.s.SetLineEdit(r.edit);
        c.s.SetLineEcho(r.echo);
        for (std::size_t i = 0; i < r.receptions.size(); ++i) {
            c.peer.Send(r.receptions[i]);
            // An earlier part must be held before the next is sent, or both could merge into one
            // reception. The last part needs no such wait, as it completes the line.
            if (i + 1 < r.receptions.size()) {
                ASSERT_TRUE(PumpUntil([&] { return c.s.RcvdCount() > 0; }));
            }
        }
        ASSERT_TRUE(c.LinesAre(1));
        EXPECT_EQ(c.lines, (Lines{r.line}));
        // Rows that expect no echo use a short wait of 100, since there is nothing to wait for.
        EXPECT_EQ(c.peer.Read(r.echoed.size(), r.echoed.empty() ? 100 : 5000), r.echoed);
    }
}

TEST(TCustomLineWSocket, SendLine) {
    LineConn c;
    // An empty text sends nothing at all, not even a line end. Otherwise the result includes the
    // line end: 5 + 2 = 7 for "hello", and 1 + 1 = 2 once it is "\n".
    EXPECT_EQ(c.s.SendLine(""), 0);
    EXPECT_EQ(c.s.SendLine("hello"), 7);
    c.s.SetLineEnd("\n");
    EXPECT_EQ(c.s.SendLine("x"), 2);
    EXPECT_EQ(c.peer.Read(9), "hello\r\nx\n");
}

TEST(TCustomLineWSocket, LinesWithoutAReaderAreDropped) {
    LineConn c;
    c.s.OnDataAvailable = nullptr;
    c.peer.Send("gone\r\nheld");
    // "gone\r\n" was complete and had no handler to take it, so it is discarded; the four bytes of
    // "held" stay because their line is unfinished.
    ASSERT_TRUE(PumpUntil([&] { return c.s.RcvdCount() == 4; }));
    EXPECT_TRUE(c.s.LineReceived());
    c.s.OnDataAvailable = [&](TObject*, std::uint16_t) { c.ReadOne(); };
    // Completes the bytes held from before, so the new handler gets "held" as part of a normal
    // line.
    c.peer.Send("\r\n");
    ASSERT_TRUE(c.LinesAre(1));
    EXPECT_EQ(c.lines, (Lines{"held\r\n"}));
}

TEST(TCustomLineWSocket, LineModeOffPassesThrough) {
    LineConn c(false);
    c.peer.Send("a\r\nb");
    ASSERT_TRUE(PumpUntil([&] { return c.raw.size() >= 4; }));
    EXPECT_EQ(c.raw, "a\r\nb");
    // With line mode off nothing is kept back: all four bytes, line end included, went to the
    // handler, and ReadCount has counted them.
    EXPECT_EQ(c.s.RcvdCount(), 0);
    EXPECT_EQ(c.s.ReadCount(), 4u);
}
