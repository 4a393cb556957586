// The particle file's fast record reader against the library's own way of
// reading it, a loop of fscanf(file, "%d %lg %lg %lg %lg"): the same
// records, bit for bit, and the same end, on plain files, on every kind of
// token that is not plain, and with records cut across its reads.

#include "core/record_scan.hh"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct record {
    int id;
    double v[4];
    bool operator==(const record& o) const { return id == o.id && std::memcmp(v, o.v, sizeof v) == 0; }
};

struct outcome {
    std::vector<record> records;
    int got = 0;
};

std::FILE* open_text(const std::string& text) {
    std::FILE* f = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
    return f;
}

outcome by_fscanf(const std::string& text) {
    outcome o;
    std::FILE* f = open_text(text);
    record r{};
    while ((o.got = std::fscanf(f, "%d %lg %lg %lg %lg", &r.id, &r.v[0], &r.v[1], &r.v[2], &r.v[3])) == 5)
        o.records.push_back(r);
    std::fclose(f);
    return o;
}

outcome by_scan(const std::string& text, std::size_t chunk) {
    outcome o;
    std::FILE* f = open_text(text);
    o.got = feret::detail::scan_records(
        f, [&](int id, double x, double y, double z, double r) { o.records.push_back({id, {x, y, z, r}}); }, chunk);
    std::fclose(f);
    return o;
}

void expect_same(const std::string& text) {
    const outcome expected = by_fscanf(text);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 20}) {
        const outcome o = by_scan(text, chunk);
        ASSERT_EQ(o.got, expected.got) << "chunk " << chunk << ", text:\n" << text;
        ASSERT_EQ(o.records.size(), expected.records.size()) << "chunk " << chunk << ", text:\n" << text;
        for (std::size_t k = 0; k < o.records.size(); ++k)
            ASSERT_TRUE(o.records[k] == expected.records[k]) << "record " << k << ", chunk " << chunk << ", text:\n" << text;
    }
}

}  // namespace

TEST(record_scan_test, reads_what_fscanf_reads_token_by_token) {
    // Each case stands in a file of plain records, before and after it.
    const char* const cases[] = {
        "7 0.5 0.25 1e-3 0.01",          // plain
        "+7 +.5 -0. 1.e2 5E-1",          // signs, bare points, exponents
        "-0 -0 -0.0 0e0 1",              // negative zeros
        "-5 -0.5 -1e-3 -.25 -7",         // negative values
        "1\t2\v3\f4\r5",                 // every kind of white space
        "1 0x1p-2 0.5 0.5 0.1",          // hexadecimal
        "1 inf 0.5 0.5 0.1",             // infinity
        "1 nan 0.5 0.5 0.1",             // not a number
        "1 NAN(123) 0.5 0.5 INFINITY",
        "1 0.5-0.25 0.5 0.1 0.2",        // two tokens run together
        "1-0.5 0.5 0.5 0.1",             // an int run into a number
        "1 0.5 0.5 0.5 0.1x",            // a stray character
        "1 1e 0.5 0.5 0.1",              // an exponent without digits
        "1 1e+ 0.5 0.5 0.1",
        "1 . 0.5 0.5 0.1",               // a point alone
        "1 1e400 0.5 0.5 0.1",           // overflow
        "1 1e-400 4.9e-324 2.2250738585072014e-308 0.1",  // underflow, subnormals
        "1 0.1000000000000000055511151231257827021181583404541015625 0.5 0.5 0.1",
        "1 123456789012345678901234567890 0.5 0.5 0.1",   // many digits
        "1 2.4703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818081799618989828234772285886546332835517796989819938739800539093906315035659515570226392290858392449105184435931802849936536152500319370457678249219365623669863658480757001585769269903706311928279558551332927834338409351978015531246597263579574622766465272827220056374006485499977096599470454020828166226237857393450736339007967761930577506740176324673600968951340535537458516661134223766678604162159680461914467291840300530057530849048765391711386591646239524912623653881879636239373280423891018672348497668235089863388587925628302755995657524455507255189313690836254779186948667994968324049705821028513185451396213837722826145437693412532098591327667236328125e-324 0.5 0.5 0.1",
        "123456789 0.5 0.5 0.5 0.1",     // the longest plain ID
        "1234567890 0.5 0.5 0.5 0.1",    // an ID that may not fit
        "99999999999 0.5 0.5 0.5 0.1",
        "-2147483648 0.5 0.5 0.5 0.1",
        "1 0.5 0.5",                     // a record cut short
        "1 0.5 0.5 0.5",
        "x",                             // not a number at all
        "1 0.5 0.5 0.5 0.1 2",           // a record and a lone ID
        "",
    };
    const std::string before = "1 0.125 0.25 0.375 0.05\n2 0.5 0.5 0.5 0.04\n";
    const std::string after = "\n3 0.75 0.875 0.625 0.03\n";
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        expect_same(before + c + after);
        expect_same(before + c);  // at the very end, without a line end
        expect_same(c);
    }
}

TEST(record_scan_test, random_files_and_random_cuts) {
    // Random records of plain and other tokens, separated by random white
    // space; every file read with reads of every size from 1 byte on.
    std::mt19937 gen(2718);
    const char* const odd[] = {"0x10", "inf", "-nan", "1e", "1.5.5", "+-1", "1e5x", "--1", "\x01", "1,5"};
    const char* const space[] = {" ", "\t", "\n", "  ", "\r\n", " \n\t "};
    std::uniform_real_distribution<double> unit(-2.0, 2.0);
    for (int file = 0; file < 300; ++file) {
        std::string text;
        const int records = static_cast<int>(gen() % 12);
        for (int r = 0; r < records; ++r) {
            for (int k = 0; k < 5; ++k) {
                const unsigned roll = gen() % 100;
                char number[64];
                if (roll < 2) {
                    text += odd[gen() % (sizeof odd / sizeof *odd)];
                } else if (k == 0) {
                    std::snprintf(number, sizeof number, "%d", static_cast<int>(gen() % 100000) - 50000);
                    text += number;
                } else {
                    const char* format = roll < 40 ? "%.17g" : roll < 70 ? "%g" : roll < 90 ? "%.3e" : "%.0f";
                    std::snprintf(number, sizeof number, format, unit(gen) * std::pow(10.0, static_cast<int>(gen() % 9) - 4));
                    text += number;
                }
                text += space[gen() % (sizeof space / sizeof *space)];
            }
        }
        if (gen() % 4 == 0) text += "7 0.5";  // a record cut short
        expect_same(text);
    }
}

namespace {

// fscanf's reading of records of `fields` fields (an int, then doubles).
outcome by_fscanf_fields(const std::string& text, int fields) {
    if (fields == 5) return by_fscanf(text);
    outcome o;
    std::FILE* f = open_text(text);
    record r{};
    while ((o.got = std::fscanf(f, "%d %lg %lg %lg", &r.id, &r.v[0], &r.v[1], &r.v[2])) == 4) o.records.push_back(r);
    std::fclose(f);
    return o;
}

// The plain records read on `workers` in blocks of `block` bytes, then
// fscanf on what they left (the bytes handed back, the rest of the file):
// together, fscanf's reading of the whole file.
void expect_same_on_workers(const std::string& text, int fields) {
    const outcome expected = by_fscanf_fields(text, fields);
    for (const std::size_t block : {std::size_t{1500}, std::size_t{16} << 20})
        for (const int workers : {1, 2, 3, 8, 14}) {
            SCOPED_TRACE("block " + std::to_string(block) + ", workers " + std::to_string(workers));
            std::FILE* f = open_text(text);
            outcome o;
            bool clean_end = false;
            std::string rest = feret::detail::read_plain_records(
                fileno(f), fields, workers,
                [&](const feret::particle_record* r, std::size_t n) {
                    for (std::size_t k = 0; k < n; ++k) {
                        record q{r[k].id, {r[k].x, r[k].y, r[k].z, fields == 5 ? r[k].radius : 0.0}};
                        o.records.push_back(q);
                    }
                },
                clean_end, block);
            char buffer[4096];
            for (ssize_t got; (got = ::read(fileno(f), buffer, sizeof buffer)) > 0;) rest.append(buffer, got);
            std::fclose(f);
            const outcome tail = by_fscanf_fields(rest, fields);
            EXPECT_EQ(clean_end, expected.got == EOF && tail.records.empty() && rest.find_first_not_of(" \t\n\v\f\r") == std::string::npos);
            o.records.insert(o.records.end(), tail.records.begin(), tail.records.end());
            o.got = tail.got;
            ASSERT_EQ(o.got, expected.got);
            ASSERT_EQ(o.records.size(), expected.records.size());
            for (std::size_t k = 0; k < o.records.size(); ++k) ASSERT_TRUE(o.records[k] == expected.records[k]) << "record " << k;
        }
}

}  // namespace

TEST(record_scan_test, records_read_on_workers_are_those_read_from_the_start) {
    // Files of thousands of records cut into pieces and blocks anywhere:
    // records spread over lines and sharing them, and at most one record
    // that is not plain (where the workers stop and the serial reading
    // takes over), early, late or not at all; a file may end inside a
    // record or without a line end.
    std::mt19937 gen(31337);
    const char* const odd[] = {"0x10", "inf", "1e", "1234567890", "1e400", "1.5.5", "\x01"};
    const char* const space[] = {" ", "\t", "\n", "  ", "\r\n", " \n\t ", "\n\n"};
    std::uniform_real_distribution<double> unit(-2.0, 2.0);
    for (int file = 0; file < 16; ++file) {
        const int fields = file % 2 == 0 ? 5 : 4;
        const int records = 200 + static_cast<int>(gen() % 1500);
        const long odd_token = file % 3 == 0 ? -1 : static_cast<long>(gen() % (records * fields));
        std::string text;
        if (file % 4 == 1) text += "\n  ";
        for (long t = 0; t < static_cast<long>(records) * fields; ++t) {
            char number[64];
            if (t == odd_token) {
                text += odd[gen() % (sizeof odd / sizeof *odd)];
            } else if (t % fields == 0) {
                std::snprintf(number, sizeof number, "%ld", t / fields + 1);
                text += number;
            } else {
                std::snprintf(number, sizeof number, gen() % 2 ? "%.12g" : "%.3e", unit(gen));
                text += number;
            }
            if (t + 1 < static_cast<long>(records) * fields || file % 5 != 0)
                text += gen() % 8 ? (t % fields == fields - 1 ? "\n" : " ") : space[gen() % (sizeof space / sizeof *space)];
        }
        if (file % 6 == 2) text += "7 0.5";  // a record cut short
        SCOPED_TRACE("file " + std::to_string(file));
        expect_same_on_workers(text, fields);
    }
    expect_same_on_workers("", 5);
    expect_same_on_workers(" \n ", 4);
}
