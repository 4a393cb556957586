// The shared text comparison: it must say where two texts part, not print
// them whole.

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;

// Calls same_text directly instead of through its macro, so a mismatch becomes a value to inspect
// and does not fail this test. Each row's texts differ, and the message must contain every listed
// fragment while staying under 600 bytes. Each row's expected text is also compared with itself,
// which must succeed.
TEST(support_test, same_text_names_the_first_differing_line) {
    struct row {
        const char* name;
        std::string expected, actual;
        std::vector<std::string> message;  // each must appear in the failure message
    };
    const std::string long_line(5000, 'x');
    const row rows[] = {
        {"a line differs", "a\nb\nc\n", "a\nB\nc\n",
         {"line 2, column 1", "expected: \"b\\n\"", "actual:   \"B\\n\"", "(6 bytes, 3 lines)"}},
        {"actual ends after a whole line", "a\nb\n", "a\n",
         {"actual is shorter", "first 2 bytes, ending after line 1", "expected goes on in line 2: \"b\\n\""}},
        {"expected ends within a line", "ab", "abc",
         {"expected is shorter", "ending in line 1 at column 3", "actual goes on in line 1: \"abc\""}},
        {"only the final line break", "x\ny\n", "x\ny",
         {"actual is shorter", "ending in line 2 at column 2", "\"y\\n\"", "(4 bytes, 2 lines)", "(3 bytes, 2 lines)"}},
        {"unprintable bytes are escaped", "a\tb\r\n", "a\tb\n",
         {"line 1, column 4", "\"a\\tb\\r\\n\"", "\"a\\tb\\n\""}},
        {"a long line is cut around the difference", "ok\n" + long_line + "1" + long_line + "\n",
         "ok\n" + long_line + "2" + long_line + "\n", {"line 2, column 5001", "...\"xxx", "x1x", "x2x", "xxx\"..."}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const ::testing::AssertionResult result = same_text("e", "a", r.expected, r.actual);
        ASSERT_FALSE(result);
        const std::string message = result.message();
        for (const std::string& part : r.message) EXPECT_NE(message.find(part), std::string::npos) << part << "\n" << message;
        EXPECT_LT(message.size(), 600u) << "the texts are not printed whole";
        EXPECT_TRUE(same_text("e", "a", r.expected, r.expected));
    }
}
