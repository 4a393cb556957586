// scripts/plot on small tables: the summary skips rows of zeros and the
// pictures are valid PNG files.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support.hh"

using namespace test_support;

TEST(plot_test, summarises_and_draws_small_tables) {
    scratch_dir dir;
    std::filesystem::create_directory(dir.path() + "/data");
    // The widths are 1 and 0.75, mean 0.875; counting the row of zeros would give about 0.583.
    dir.write("data/feret_small", "-0.5 0.5\n0 0\n-0.25 0.5\n");
    dir.write("data/feret", "-1 1\n-0.5 0.5\n");
    std::string zeros, linear;
    // Each row has 101 entries. The linear one rises to 100 * 0.08 = 8, the volume expected below;
    // averaging in the row of zeros would halve it to 4.
    for (int k = 0; k <= 100; ++k) {
        zeros += "0 ";
        linear += std::to_string(k * 0.08) + " ";
    }
    dir.write("data/volume_function", linear + "\n" + zeros + "\n");

    setenv("FERET_SUMMARY", FERET_SUMMARY, 1);
    const run_result r = run(FERET_PLOT, {"data", "pictures"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("feret_small      3 rows, 1 rows of zeros skipped; width (upper - lower): mean 0.875"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("feret            2 rows, 0 rows of zeros skipped; width (upper - lower): mean 1.5"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("volume_function  2 rows, 1 rows of zeros skipped; mean cell volume 8\n"), std::string::npos)
        << r.out;
    for (const char* name : {"widths.png", "extents.png", "profile.png"}) {
        SCOPED_TRACE(name);
        const std::string png = dir.read(std::string("pictures/") + name);
        // Stops the test before size() - 8 below could wrap around on a short file.
        ASSERT_GT(png.size(), 1000u);
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        // A PNG file ends with the chunk type IEND and a four-byte checksum, so a picture cut
        // short fails here.
        EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
    }
}
