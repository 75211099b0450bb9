// temp_dir.h - the one home of the tests' temporary folders.
//
// A TempDir is a fresh folder (mkdtemp) that is removed with everything in
// it when it goes away, unless the running test (or, outside a test, any
// test of the program) has failed: then it stays and its path is printed, so
// the files that show the fault can be looked at.
//
// Every folder of a test program lies under one session folder
// ($TMPDIR/duoplot-tests-XXXXXX), whose path is handed on to child
// processes in DUOPLOT_TEST_TMPDIR. Folders made by a child that ends without
// cleaning up (a death-test child, a killed helper) are thus inside it too:
// when the program that made the session folder exits, it removes everything
// in it except the folders that were kept, and the session folder itself
// once it is empty.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

namespace temp_dir_detail {

inline constexpr const char* kSessionVariable = "DUOPLOT_TEST_TMPDIR";

struct Session {
    std::mutex lock;
    std::string path;          // the session folder ("" until first needed)
    pid_t owner = -1;          // the process that made it and removes it
    std::vector<std::string> kept;

    ~Session() {
        if (owner != ::getpid() || path.empty()) return;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
            bool keep = false;
            for (const std::string& k : kept) keep = keep || entry.path() == std::filesystem::path(k);
            if (!keep) std::filesystem::remove_all(entry.path(), ec);
        }
        std::filesystem::remove(path, ec);  // only once empty
    }
};

inline Session& TheSession() {
    static Session session;
    return session;
}

// The session folder: the inherited one, else a new one owned by this process.
inline std::string SessionPath(Session& s) {
    if (!s.path.empty()) return s.path;
    const char* inherited = std::getenv(kSessionVariable);
    std::error_code ec;
    if (inherited != nullptr && *inherited != '\0' && std::filesystem::is_directory(inherited, ec)) {
        s.path = inherited;
        return s.path;
    }
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "duoplot-tests-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) return "";
    // Open to be walked through (each test's own folder stays 0700), so a
    // test may let a child that drops to another user into its folder.
    ::chmod(pattern.c_str(), 0755);
    s.path = pattern;
    s.owner = ::getpid();
    ::setenv(kSessionVariable, s.path.c_str(), 1);
    return s.path;
}

// The running test failed; outside a test (a folder of a whole suite), any
// test of the program failed.
inline bool TestFailed() {
    const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
    if (unit->current_test_info() != nullptr) return ::testing::Test::HasFailure();
    return unit->failed_test_count() > 0 || unit->ad_hoc_test_result().Failed();
}

}  // namespace temp_dir_detail

class TempDir {
  public:
    // PREFIX names the folder ("<prefix>XXXXXX"); path() is "" when none
    // could be made (and the test fails at once).
    explicit TempDir(std::string_view prefix = "duoplot-test-") {
        temp_dir_detail::Session& s = temp_dir_detail::TheSession();
        std::lock_guard<std::mutex> hold(s.lock);
        const std::string root = temp_dir_detail::SessionPath(s);
        std::string pattern = root + "/" + std::string(prefix) + "XXXXXX";
        if (!root.empty() && ::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
        if (path_.empty()) ADD_FAILURE() << "no temporary folder could be made under " << root;
    }
    ~TempDir() {
        if (path_.empty()) return;
        if (temp_dir_detail::TestFailed()) {
            temp_dir_detail::Session& s = temp_dir_detail::TheSession();
            std::lock_guard<std::mutex> hold(s.lock);
            s.kept.push_back(path_);
            std::fprintf(stderr, "test files kept in %s\n", path_.c_str());
            return;
        }
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace testsupport
