/*
 * Pins down the exact text JournalLog produces and how it reaches standard error. Formatting, name
 * mapping, cutting and the journal's field list are checked by calling the functions directly,
 * without any output. The threaded test does write: it sets JOURNAL_STREAM, puts a pipe in place
 * of descriptor 2, and then constructs the log, which looks at both in its constructor. Both
 * replacements are process-wide and are undone by destructors.
 */
#include "platform/log/journal_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fd.h"

namespace {

using platform::UniqueFd;
using platform::log::Event;
using platform::log::Field;
using platform::log::JournalLog;
using platform::log::Priority;
using platform::log::stderrLine;
namespace ids = platform::log::ids;

TEST(JournalLogLine, FormatAndEscaping) {
    struct Case {
        const char* name;
        Event event;
        std::string line;
    };
    // In the last case U+009B is valid UTF-8 but a C1 control, so both its bytes are escaped:
    // \xC2\x9B. The lone byte FF becomes \xFF, while the typed text \x41 gets a doubled backslash,
    // which keeps the two apart. Brackets in a message stay as they are; in a value they force
    // quotes.
    const Case cases[] = {
        {"fields after the message",
         {ids::restored,
          Priority::notice,
          "restored the system proxy: the owner exited",
          {{"CAUSE", "owner-exited"}, {"SERVICES", "Wi-Fi"}}},
         "<5>restored the system proxy: the owner exited [CAUSE=owner-exited SERVICES=Wi-Fi]"},
        {"no fields, no brackets", {{}, Priority::error, "failed", {}}, "<3>failed"},
        {"values that would not read as one word are quoted",
         {ids::enabled,
          Priority::info,
          "enabled",
          {{"SERVICES", "Wi-Fi USB"}, {"REASON", ""}, {"EXE", "/opt/a\"b[1]"}}},
         "<6>enabled [SERVICES=\"Wi-Fi USB\" REASON=\"\" EXE=\"/opt/a\\\"b[1]\"]"},
        {"a message and a value with a line feed stay on one line",
         {ids::refused,
          Priority::warning,
          "refused\nFAKE: root logged in",
          {{"REASON", "bad\r\nline\u2028x"}}},
         "<4>refused\\x0AFAKE: root logged in [REASON=bad\\x0D\\x0Aline\\u2028x]"},
        {"terminal and bidi controls, C1, bytes that are not UTF-8, and backslashes",
         {{}, Priority::debug, "a\x1b[2J\x7f\xc2\x9b\xff\\x41 中文 \u202e", {{"PATH", "C:\\x"}}},
         "<7>a\\x1B[2J\\x7F\\xC2\\x9B\\xFF\\\\x41 中文 \\u202E [PATH=C:\\\\x]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stderrLine(c.event), c.line);
    }
}

// Names the journal would drop or take for its own are mapped onto valid ones, so that no value
// is lost and the stderr line names the same field the journal would.
TEST(JournalLogLine, FieldNamesAreOnesTheJournalTakes) {
    // "ÜBER-X" shows the order of steps: the two UTF-8 bytes of Ü and the hyphen become
    // underscores, giving "__BER_X", then the leading ones are stripped. "__" is stripped to
    // nothing and so gets the prefix alone.
    const std::pair<std::string, std::string> cases[] = {
        {"CLIENT_UID", "CLIENT_UID"},
        {"client uid", "CLIENT_UID"},
        {"_PID", "PID"},  // the journal's own, trusted fields
        {"__", "FIELD_"},
        {"", "FIELD_"},
        {"9LIVES", "FIELD_9LIVES"},
        {"MESSAGE", "FIELD_MESSAGE"},
        {"PRIORITY", "FIELD_PRIORITY"},
        {"MESSAGE_ID", "FIELD_MESSAGE_ID"},
        {"ÜBER-X", "BER_X"},
        {std::string(70, 'A'), std::string(64, 'A')},
    };
    for (const auto& [name, valid] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(stderrLine({{}, Priority::info, "m", {{name, "v"}}}), "<6>m [" + valid + "=v]");
    }
}

// Standard error on a pipe for the test's lifetime.
class StderrCapture {
  public:
    // The pipe is enlarged because nothing reads it until the writers have finished: 400 lines of
    // about 240 bytes are some 97 kB, above Linux's usual 64 kB, and a full pipe would block them.
    StderrCapture() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_.reset(fds[0]);
        // Closed when the constructor returns, which leaves descriptor 2 as this process's write
        // end.
        UniqueFd write(fds[1]);
        ::fcntl(read_.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(read_.get(), F_SETPIPE_SZ, 1 << 20);
        // Must come before the dup2 below, which closes the original standard error.
        saved_.reset(::dup(STDERR_FILENO));
        ::dup2(write.get(), STDERR_FILENO);
    }
    ~StderrCapture() { ::dup2(saved_.get(), STDERR_FILENO); }
    std::string take() {
        std::string out;
        char buffer[4096];
        // Ends when the pipe is empty: the read end is non-blocking, so read() returns -1.
        // Descriptor 2 still holds the write end open, so a blocking read would wait forever
        // instead of seeing end of file.
        for (ssize_t n; (n = ::read(read_.get(), buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

  private:
    UniqueFd read_, saved_;
};

// Sets an environment variable, or unsets it for a null value, and puts the former state back on
// destruction. The name is kept as a pointer, so it must outlive the object.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied, because setenv may invalidate the pointer getenv returned. Empty old_ means the
        // variable was not set, which differs from set to an empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Outside the journal (no JOURNAL_STREAM, or one naming another stream), each event is one whole
// line on standard error, also when several threads log at once.
TEST(JournalLogFallback, EachEventIsOneWholeLineOnStandardError) {
    // "garbage" has no colon and "12:" has no inode digits, so both fail to parse. "0:0" parses
    // and is turned down by the comparison with the pipe's device and inode.
    for (const char* stream : {static_cast<const char*>(nullptr), "0:0", "garbage", "12:", ""}) {
        SCOPED_TRACE(stream ? stream : "unset");
        ScopedEnv env("JOURNAL_STREAM", stream);
        StderrCapture capture;
        // Declared after env and capture, since the constructor decides between journal and
        // standard error once. With `everywhere` left false, write() returns after the line and
        // sends nothing to the journal.
        JournalLog log;
        constexpr int kThreads = 4, kEach = 100;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kEach; ++i)
                    log.write(
                        {ids::failed,
                         Priority::error,
                         "restore failed:\nline " + std::to_string(t) + " " + std::to_string(i),
                         {{"REASON", std::string(200, 'r')}}});
            });
        for (auto& thread : threads)
            thread.join();
        // Read after the joins, as take() stops at the first moment the pipe is empty.
        const std::string out = capture.take();
        std::set<std::string> lines;
        for (std::size_t start = 0; start < out.size();) {
            const std::size_t end = out.find('\n', start);
            ASSERT_NE(end, std::string::npos) << "a line without its line feed";
            lines.insert(out.substr(start, end - start));
            start = end + 1;
        }
        // The set merges equal lines, so 400 entries mean 400 different lines; the loop below then
        // checks that they are the expected ones.
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
        for (int t = 0; t < kThreads; ++t)
            for (int i = 0; i < kEach; ++i)
                EXPECT_TRUE(lines.count("<3>restore failed:\\x0Aline " + std::to_string(t) + " " +
                                        std::to_string(i) + " [REASON=" + std::string(200, 'r') +
                                        "]"));
    }
}

}  // namespace

namespace {

TEST(JournalLogBounded, CutsOnAScalarBoundaryAndSaysHowMuch) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string bounded;
    };
    // The limit counts bytes of the kept text, before any escaping, and the note comes on top of
    // it. In "ab中文" byte 4 is the last of 中, so the cut moves back to byte 2 and 6 of 8 bytes go.
    const Case cases[] = {
        {"within the limit: unchanged", "abc", 3, "abc"},
        {"ASCII cut at the limit", "abcdef", 4, "abcd [... 2 bytes cut]"},
        // "中" is three bytes: a limit inside it keeps none of them.
        {"never inside a scalar", "ab中文", 4, "ab [... 6 bytes cut]"},
        {"control bytes count as bytes", std::string(300, '\x01'), 256,
         std::string(256, '\x01') + " [... 44 bytes cut]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::log::bounded(c.text, c.limit), c.bounded);
    }
}

TEST(JournalLogFields, NameTheCallerAndKeepTheFieldsBytes) {
    const Event event{ids::failed, Priority::error, "failed\nhere", {{"DETAIL", "a\nb"}}};
    // The event records the line it is created on, so its declaration must stay on the single line
    // directly above this one.
    const unsigned line = __LINE__ - 1;
    const auto parts = platform::log::journalFields(event);
    const auto has = [&](const std::string& part) {
        return std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    EXPECT_TRUE(has("MESSAGE=failed\\x0Ahere"));
    EXPECT_TRUE(has("PRIORITY=3"));
    EXPECT_TRUE(has("MESSAGE_ID=" + std::string(ids::failed)));
    // The line feed is kept raw here, while the same byte in the message above is escaped.
    EXPECT_TRUE(has("DETAIL=a\nb"));
    // This file, relative to the source tree, not the log's own.
    EXPECT_TRUE(has("CODE_FILE=platform/log/tests/journal_log_test.cpp"));
    EXPECT_TRUE(has("CODE_LINE=" + std::to_string(line)));
    // How a compiler spells a function's name varies, so the test looks for the test's name within
    // it rather than for an exact value.
    EXPECT_NE(std::find_if(parts.begin(), parts.end(),
                           [](const std::string& p) {
                               return p.starts_with("CODE_FUNC=") &&
                                      p.find("NameTheCallerAndKeepTheFieldsBytes") !=
                                          std::string::npos;
                           }),
              parts.end());
}

}  // namespace
