// platform_file_fuzz.cpp - platform files of any bytes, through the kernel's
// reader (from text) and the tools' reader (from a file, as kxplatform, kxctl
// and the feeder read it). Nothing may read or write out of bounds, throw,
// or hang; a refusal names the source and a line; whatever is accepted
// keeps the limits the kernel's region relies on; the tools never accept a
// file that the kernel refuses; every tag name resolves to its own tag and
// every tag reference reads back from its text.
//
// fuzz-link: kxplatformfile kxtools
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/platform_file.h"
#include "platform_setup.h"
#include "scratch_folder.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "platform_file_fuzz: %s\n", what);
    std::abort();
}

bool SameTag(TagRef a, TagRef b) { return a.type == b.type && a.index == b.index; }

bool NoTag(TagRef t) { return t.type == KX_NO_TAG && t.index == KX_NO_TAG; }

bool Within(const kx::PlatformFile& f, TagRef t) { return t.type < 6 && t.index < f.counts[t.type]; }

void CheckAccepted(const kx::PlatformFile& f) {
    for (int t = 0; t < 6; ++t)
        if (f.counts[t] > (t == KX_MAILBOX ? 1024u : 65535u)) Broken("tag count beyond its limit");
    if (f.mailbox_limit < 1 || f.mailbox_limit > 65535) Broken("mailbox_limit beyond 1 .. 65535");
    for (const auto& [name, value] : f.variables)
        if (name.empty() || name.size() > 63 || value.size() > 511) Broken("variable beyond its room");
    for (const kx::PlatformTask& task : f.tasks) {
        if (task.name.empty() || task.name.size() > 31) Broken("task name beyond 31 characters");
        if (task.options.size() > 127) Broken("option text beyond 127 characters");
        const uint16_t st = task.status_tag.type;
        if (!NoTag(task.status_tag) &&
            (!Within(f, task.status_tag) || (st != KX_DIGITAL && st != KX_ANALOG && st != KX_LONG)))
            Broken("status tag not an integer tag within the counts");
        if (!NoTag(task.message_tag) && (!Within(f, task.message_tag) || task.message_tag.type != KX_MESSAGE))
            Broken("message tag not a message tag within the counts");
        if (task.line < 1) Broken("task entry without a line");
    }
    for (const kx::PlatformValue& v : f.values) {
        if (!Within(f, v.tag) || v.tag.type == KX_MAILBOX) Broken("initial value for a tag that cannot hold it");
        if (v.text.size() > 255) Broken("initial text beyond 255 bytes");
        unsigned char area[24];
        if (kx::PlatformValueArea(v, area) <= 0) Broken("initial value without a value area");
    }
    for (const kx::PlatformName& n : f.names) {
        if (!Within(f, n.tag)) Broken("tag name beyond the counts");
        TagRef found{KX_NO_TAG, KX_NO_TAG};
        if (!kx::ResolveTagName(f, n.name, &found) || !SameTag(found, n.tag)) Broken("tag name does not resolve");
        TagRef parsed{};
        if (!kx::ParseTagRef(kx::TagRefText(n.tag), &parsed) || !SameTag(parsed, n.tag))
            Broken("tag reference does not read back");
    }
}

void CheckRefusal(const std::string& error, const std::string& source) {
    if (error.compare(0, source.size() + 1, source + ":") != 0) Broken("refusal does not name the source");
}

// A per-process file for the tools' reader, removed at exit.
const std::string& ScratchFile() {
    static const std::string path = fuzzsupport::ScratchFolder("platform_file_fuzz") + "/input.toml";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The first line as a tag reference: accepted ones read back.
    TagRef ref{};
    if (kx::ParseTagRef(text.substr(0, text.find('\n')), &ref)) {
        TagRef again{};
        if (ref.type > 5 || ref.index > 65534 || !kx::ParseTagRef(kx::TagRefText(ref), &again) || !SameTag(ref, again))
            Broken("tag reference does not read back");
    }

    kx::PlatformFile file;
    std::string error;
    const bool kernel_ok = kx::ParsePlatformText(text, "fuzz.toml", &file, &error);
    if (kernel_ok) {
        CheckAccepted(file);
    } else {
        CheckRefusal(error, "fuzz.toml");
    }

    const std::string& path = ScratchFile();
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) return 0;
    const bool written = std::fwrite(data, 1, size, out) == size;
    if (std::fclose(out) != 0 || !written) return 0;
    kxtools::PlatformSetup setup;
    std::string tools_error;
    if (kxtools::LoadPlatformSetup(path, setup, tools_error)) {
        if (!kernel_ok) Broken("the tools accept a file that the kernel refuses");
        for (const auto& [name, tag] : setup.names) {
            TagRef found{};
            std::string why;
            if (!kxtools::ResolveTagText(&setup, name, found, why) || !SameTag(found, tag))
                Broken("the tools do not resolve a tag name");
        }
        for (const kxtools::ProcessSpec& spec : setup.processes)
            if (spec.program.empty() || spec.name.empty() || spec.name.size() > 64 || spec.name[0] == '.')
                Broken("process entry without program or with a bad label");
    } else {
        CheckRefusal(tools_error, path);
    }
    return 0;
}
