/*
 * Checks that module paths are built from the directory of the running executable, as Linux
 * reports it, and that the existence test tolerates a trailing slash.
 */
#include "shell/module_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_home.h"

namespace {

TEST(ModulePathsTest, NameTheDirectoryOfTheRunningProgram) {
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    const std::string dir = program.parent_path().string();
    EXPECT_EQ(GetModuleDirectory(), dir);
    EXPECT_EQ(GetModuleFilePath("veilstrand.log"), dir + "/veilstrand.log");
    EXPECT_EQ(GetModuleFilePath(""), dir + "/");
}

TEST(ModulePathsTest, PathExistsIgnoresOneTrailingSlash) {
    test::TempHome home;
    const std::string file = home.root() + "/file";
    test::WriteFile(file, "x");
    // A plain system lookup of a regular file fails with a slash behind its name, so that row
    // needs the slash dropped first, while "/" must still mean the root and not an empty path.
    const struct {
        std::string path;
        bool exists;
    } cases[] = {
        {home.root(), true},
        {home.root() + "/", true},
        {file, true},
        {file + "/", true},
        {home.root() + "/missing", false},
        {home.root() + "/missing/", false},
        {"/", true},
        {"", false},
    };
    for (const auto& row : cases)
        EXPECT_EQ(PathExists(row.path.c_str()), row.exists) << "'" << row.path << "'";
}

}  // namespace
