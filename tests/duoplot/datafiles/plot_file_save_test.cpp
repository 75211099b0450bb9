// Data file save: it replaces only the file it names, writes through links,
// keeps mode and owner, and succeeds exactly where "wb" on the file would
// (as root and as an unprivileged user).
#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/chart_model.h"
#include "datafile_fixture.h"
#include "datafiles/plot_file.h"
#include "frame/result_codes.h"

namespace duoplot::testing {
namespace {

namespace fs = std::filesystem;

// Saves one small plot with WritePlotFile over files prepared with links, second names,
// attributes, modes and owners, then inspects bytes, metadata and folder names. The tests start by
// calling Saved(), so later comparisons run against the writer's own output, and a size check of
// 48 bytes anchors that output. Save() puts the path into the shared plot, which WritePlotFile
// then reads. The permission test saves in a forked child with dropped rights and gets the result
// code back as the exit status.
constexpr uid_t kNobody = 65534;
const Bytes kOld = {'o', 'l', 'd'};

class SafeSaveTest : public DataFileFixture {
protected:
    void SetUp() override {
        DataFileFixture::SetUp();
        SetPlatform(dir.c_str(), "LINE1", "D2", "op");
        // A child that drops to another user walks into the folder.
        ::chmod(dir.c_str(), 0755);
        // 10 divisions give points 0 to 10, and the arrays hold two elements more. The fill of -1
        // is one below y_min, which stays 0 from the memset.
        values.assign(13, -1.0);
        curve.assign(13, -1.0);
        states.assign(13, POINT_EMPTY);
        // Zeroing comes before the assignments. It also leaves file_set_only at 0, so empty points
        // are written too and the file has a fixed size.
        std::memset(&plot, 0, sizeof plot);
        plot.x_max = 100.0;
        plot.y_max = 100.0;
        plot.divisions = 10;
        plot.file_type = 1;  // 4 + 11 pairs of 2 x 2 bytes: 48 bytes, all empty
        plot.file_tag = {0xFFFF, 0xFFFF};
        // The plot borrows the vectors' storage. Resizing a vector later would leave these
        // pointers dangling.
        plot.values = values.data();
        plot.curve = curve.data();
        plot.point_state = states.data();
    }

    // The path is used as a file name template, so a percent sign in it would not be taken
    // literally. Returns 0 on success, otherwise an RC_ code.
    int Save(const std::string& path) {
        std::snprintf(plot.file_template, sizeof plot.file_template, "%s", path.c_str());
        return WritePlotFile(ctx, plot);
    }
    // The bytes every save of this plot writes.
    Bytes Saved() {
        // The probe gets a folder of its own, made first because a save creates no folders, and
        // removed afterwards so that the exact name lists in the tests stay valid.
        const std::string probe = dir + "/probe/expected.dat";
        fs::create_directories(dir + "/probe");
        // EXPECT, not ASSERT: a failed ASSERT returns without a value, which does not compile in a
        // function returning Bytes.
        EXPECT_EQ(Save(probe), 0);
        Bytes bytes = ReadFileBytes(probe);
        fs::remove_all(dir + "/probe");
        return bytes;
    }
    // Sorted because directory_iterator gives no fixed order. Hidden names are listed too, so a
    // leftover shows whatever it is called.
    static std::vector<std::string> Names(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    PlotDef plot;
    std::vector<double> values, curve;
    std::vector<uint16_t> states;
};

TEST_F(SafeSaveTest, OnlyTheNamedFileChangesAndNoNewFileStays) {
    const Bytes expected = Saved();
    ASSERT_EQ(expected.size(), 48u);
    // Another plot's data file may bear the name a careless temporary would take.
    const Bytes other = {'B', '\'', 's'};
    WriteFileBytes(dir + "/a.dat", kOld);
    WriteFileBytes(dir + "/a.dat.tmp", other);
    ASSERT_EQ(Save(dir + "/a.dat"), 0);
    EXPECT_EQ(ReadFileBytes(dir + "/a.dat"), expected);
    EXPECT_EQ(ReadFileBytes(dir + "/a.dat.tmp"), other);
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.dat", "a.dat.tmp"}));
    // A first save creates the file as "wb" would: mode 0666 less the umask.
    const mode_t mask = ::umask(027);
    // 0666 less 027 is 0640. Under the common umask 022 it would be 0644, so a fixed creation mode
    // would be noticed. The umask belongs to the whole process, hence the old one is put back.
    ASSERT_EQ(Save(dir + "/new.dat"), 0);
    ::umask(mask);
    EXPECT_EQ(fs::status(dir + "/new.dat").permissions(), fs::perms(0640));
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.dat", "a.dat.tmp", "new.dat"}));
}

TEST_F(SafeSaveTest, LinksAreWrittenThroughAndStayLinks) {
    const Bytes expected = Saved();
    struct Case {
        const char* what;
        // A relative target counts from the folder of the link, not from the working directory:
        // "../real/f.dat" in l means real/f.dat beside l.
        std::vector<std::pair<const char*, const char*>> links;  // link, points at
        const char* saved;                                       // the name saved to
        const char* file;                                        // where the bytes land
        bool file_before;                                        // the file exists before
    };
    const Case cases[] = {
        {"absolute link", {{"l/abs.dat", "@/real/f.dat"}}, "l/abs.dat", "real/f.dat", true},
        {"relative link", {{"l/rel.dat", "../real/f.dat"}}, "l/rel.dat", "real/f.dat", true},
        {"link beside its file", {{"real/near.dat", "f.dat"}}, "real/near.dat", "real/f.dat", true},
        {"chain of links", {{"l/one.dat", "two.dat"}, {"l/two.dat", "../real/f.dat"}}, "l/one.dat",
         "real/f.dat", true},
        {"link to no file yet", {{"l/new.dat", "../real/f.dat"}}, "l/new.dat", "real/f.dat", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both folders are rebuilt for each case, since create_symlink throws if the link name is
        // still there.
        fs::remove_all(dir + "/l");
        fs::remove_all(dir + "/real");
        fs::create_directories(dir + "/l");
        fs::create_directories(dir + "/real");
        if (c.file_before) WriteFileBytes(dir + "/real/f.dat", kOld);
        for (const auto& [link, target] : c.links) {
            // The test folder is known only at run time, so a leading '@' stands for it:
            // "@/real/f.dat" becomes dir + "/real/f.dat". Other targets stay relative.
            const std::string to = target[0] == '@' ? dir + (target + 1) : std::string(target);
            // The target need not exist, so the links of a chain can be made front to back and a
            // link may point to a file that the save has yet to create.
            fs::create_symlink(to, dir + "/" + link);
        }
        ASSERT_EQ(Save(dir + "/" + c.saved), 0);
        // Read by the file's own name. Had the save put a regular file in place of the link, the
        // old bytes would still be here.
        EXPECT_EQ(ReadFileBytes(dir + "/" + c.file), expected);
        for (const auto& link : c.links) EXPECT_TRUE(fs::is_symlink(dir + "/" + link.first)) << link.first;
        // Nothing beside the file and the links.
        for (const char* folder : {"/l", "/real"})
            for (const std::string& name : Names(dir + folder))
                EXPECT_EQ(name.find(".tmp"), std::string::npos) << folder << "/" << name;
    }
}

// An access list in the binary form of "system.posix_acl_access": the owner,
// user 65534 and the mask may read and write, the group and others read.
Bytes AccessList() {
    Bytes acl = LittleEndian({2}, 4);  // version
    const int64_t none = 0xFFFFFFFF;
    // Each row is tag, permission bits (4 read, 2 write) and id. The id matters only in the row
    // that names a user. With 2 + 2 + 4 bytes per row the list is 4 + 5 * 8 = 44 bytes long.
    const int64_t entries[][3] = {{0x01, 6, none}, {0x02, 6, kNobody}, {0x04, 4, none},
                                  {0x10, 6, none}, {0x20, 4, none}};
    for (const auto& e : entries) {
        AppendBytes(acl, LittleEndian({e[0], e[1]}, 2));
        AppendBytes(acl, LittleEndian({e[2]}, 4));
    }
    return acl;
}

TEST_F(SafeSaveTest, WhatOnlyTheFileItselfCarriesIsKeptByWritingInPlace) {
    const Bytes expected = Saved();
    // A second name of the file sees the new bytes.
    WriteFileBytes(dir + "/a.dat", kOld);
    // Renaming a new file over a.dat would part the two names: b.dat would keep the old bytes and
    // the link count would fall to 1.
    fs::create_hard_link(dir + "/a.dat", dir + "/b.dat");
    ASSERT_EQ(Save(dir + "/a.dat"), 0);
    EXPECT_EQ(ReadFileBytes(dir + "/b.dat"), expected);
    EXPECT_EQ(fs::hard_link_count(dir + "/a.dat"), 2u);
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.dat", "b.dat"}));
    // An access list, or any other extended attribute, stays on the file.
    const Bytes acl = AccessList();
    const Bytes origin = {'p', 'l', 'a', 'n', 't'};
    const std::pair<const char*, const Bytes*> attributes[] = {{"system.posix_acl_access", &acl},
                                                               {"user.origin", &origin}};
    for (const auto& [name, value] : attributes) {
        SCOPED_TRACE(name);
        const std::string listed = dir + "/attributed.dat";
        WriteFileBytes(listed, kOld);
        // A file system may refuse an attribute. The case is then skipped with a message instead
        // of failing the test.
        if (::setxattr(listed.c_str(), name, value->data(), value->size(), 0) != 0) {
            std::printf("no %s on %s (%s): that case is not run\n", name, dir.c_str(), std::strerror(errno));
            continue;
        }
        struct stat before;
        ASSERT_EQ(::stat(listed.c_str(), &before), 0);
        ASSERT_EQ(Save(listed), 0);
        EXPECT_EQ(ReadFileBytes(listed), expected);
        struct stat after;
        ASSERT_EQ(::stat(listed.c_str(), &after), 0);
        // The same inode proves that the file was written in place. A temporary renamed over it
        // would bring its own inode number.
        EXPECT_EQ(after.st_ino, before.st_ino);
        // Size 0 asks for the length of the value without copying it: 44 for the access list, 5
        // for user.origin.
        EXPECT_EQ(::getxattr(listed.c_str(), name, nullptr, 0), ssize_t(value->size()));
        fs::remove(listed);
    }
}

TEST_F(SafeSaveTest, ModeAndOwnerOfTheReplacedFileAreKept) {
    const Bytes expected = Saved();
    const bool root = ::geteuid() == 0;
    WriteFileBytes(dir + "/a.dat", kOld);
    // Giving a file away needs root, so an unprivileged run checks just the mode.
    if (root) {
        ASSERT_EQ(::chown((dir + "/a.dat").c_str(), kNobody, kNobody), 0);
    }
    // A newly created file would get 0644 under the usual umask 022, so 0604 can be told from a
    // default.
    ASSERT_EQ(::chmod((dir + "/a.dat").c_str(), 0604), 0);
    ASSERT_EQ(Save(dir + "/a.dat"), 0);
    struct stat st;
    ASSERT_EQ(::stat((dir + "/a.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (root) {
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_gid, kNobody);
    }
    EXPECT_EQ(ReadFileBytes(dir + "/a.dat"), expected);
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"a.dat"}));
}

// Where an unprivileged user's save may write: exactly where "wb" may.
TEST_F(SafeSaveTest, AnUnprivilegedSaveSucceedsExactlyWhereWbWould) {
    const Bytes expected = Saved();
    const bool root = ::geteuid() == 0;
    const uid_t user = root ? kNobody : ::geteuid();
    const gid_t group = root ? kNobody : ::getegid();
    constexpr uid_t OTHER = 0;  // another user than the saving one (only when run as root)
    struct Case {
        const char* what;
        mode_t dir_mode;
        bool dir_other;  // the folder belongs to another user
        bool file_exists;
        mode_t file_mode;
        bool file_other;
        int rc;
    };
    // In a 0555 folder no temporary can be created, so the save has to write in place. The
    // read-only cases are the reverse: the folder would allow a rename over the file, yet "wb"
    // could not open it, so the save must refuse. Another user's writable file must keep its
    // owner, which an unprivileged process cannot give to a new file.
    const Case cases[] = {
        {"writable file in a folder the user cannot write", 0555, false, true, 0644, false, 0},
        {"writable file in another user's folder", 0755, true, true, 0644, false, 0},
        {"read-only file of the user", 0755, false, true, 0444, false, RC_FILE_OPEN},
        {"another user's writable file in a shared folder", 0777, true, true, 0666, true, 0},
        {"another user's read-only file in a shared folder", 0777, true, true, 0644, true, RC_FILE_OPEN},
        {"new file in a folder the user cannot write", 0555, false, false, 0, false, RC_FILE_OPEN},
        {"new file in the user's folder", 0755, false, false, 0, false, 0},
        {"the user's own file and folder", 0750, false, true, 0640, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!root && (c.dir_other || c.file_other)) continue;  // needs another owner
        const std::string folder = dir + "/f";
        const std::string file = folder + "/a.dat";
        if (fs::exists(folder)) fs::permissions(folder, fs::perms::all);
        fs::remove_all(folder);
        fs::create_directory(folder);
        if (c.file_exists) {
            WriteFileBytes(file, kOld);
            ASSERT_EQ(::chown(file.c_str(), c.file_other ? OTHER : user, c.file_other ? OTHER : group), 0);
            ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
        }
        // The folder gets its owner and mode last, because an unprivileged user could not create
        // the file in a folder already set to 0555.
        ASSERT_EQ(::chown(folder.c_str(), c.dir_other ? OTHER : user, c.dir_other ? OTHER : group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.dir_mode), 0);
        struct stat before{};
        ::stat(file.c_str(), &before);

        // Set before the fork, so the child inherits the finished plot in its copy of memory.
        std::snprintf(plot.file_template, sizeof plot.file_template, "%s", file.c_str());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Groups go first and the user last: after setuid the process no longer has the right
            // to change its groups. Exit status 255 marks a failed drop.
            if (root && (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0))
                _exit(255);
            ::umask(022);
            // _exit ends the child without running the parent's exit handlers or flushing its
            // copied output buffers. The status carries 8 bits of the result.
            _exit(WritePlotFile(ctx, plot));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.rc);

        // Opens the folder again so that an unprivileged run can empty it for the next case. The
        // mode of the file is not touched.
        fs::permissions(folder, fs::perms::all);
        struct stat after{};
        if (!c.file_exists && c.rc != 0) {
            EXPECT_FALSE(fs::exists(file));
        } else {
            ASSERT_EQ(::stat(file.c_str(), &after), 0);
            // A refused save must leave the old bytes, not a file truncated on opening.
            EXPECT_EQ(ReadFileBytes(file), c.rc == 0 ? expected : kOld);
            EXPECT_EQ(after.st_uid, c.file_exists && c.file_other ? OTHER : user);
            EXPECT_EQ(after.st_mode & 07777, c.file_exists ? c.file_mode : 0644u);
        }
        EXPECT_EQ(Names(folder), c.file_exists || c.rc == 0 ? std::vector<std::string>{"a.dat"}
                                                            : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace duoplot::testing
