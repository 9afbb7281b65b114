/*
 * Test fixture that gives each test its own temporary folder as dir_, set in SetUp before the test
 * body runs. Path appends a relative name to dir_ with no separator added. Row fills only the
 * TDevRow fields the tests vary. WriteFileAtomicForTest writes a temporary file named from a hash
 * of the text and renames it over the target, so a reader sees the old file or the whole new one.
 */
#pragma once
// A program folder of its own in a temp directory for every test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/auth_data.h"
#include "support/temp_dir.h"

class DbFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmp_.path();
        ASSERT_FALSE(dir_.empty());
    }
    std::string Path(const std::string& rel) const { return dir_ + rel; }

    static TDevRow Row(const std::string& id, const std::string& name, int type, const std::string& user,
                       const std::string& options = "") {
        TDevRow r;
        r.ID = id;
        r.name = name;
        r.devtype = type;
        r.username = user;
        r.Options = options;
        return r;
    }
    static void WriteFile(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static void WriteFileAtomicForTest(const std::string& path, const std::string& text) {
        std::string tmp = path + ".tmp" + std::to_string(std::hash<std::string>{}(text));
        WriteFile(tmp, text);
        std::filesystem::rename(tmp, path);
    }

    kvtest::TempDir tmp_{"kvdb"};
    std::string dir_;
};
