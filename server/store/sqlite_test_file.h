// For the SQLite store's tests: a fresh folder per test, with the path of the database file in it,
// removed afterwards with whatever the test left there (the -wal and -shm files too).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace mivora {

class SqliteFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mivora-store-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_directory = pattern;
        m_path = m_directory + "/grants.sqlite3";
    }
    void TearDown() override {
        if (!m_directory.empty()) std::filesystem::remove_all(m_directory);
    }

    std::string m_directory;
    std::string m_path;
};

}  // namespace mivora
