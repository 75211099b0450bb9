// platform_setup.h - what the platform tools take from a platform file.
//
// A platform file (platform.toml) is read by the kernel daemon for its
// [variables], [tags], [kernel], [tasks.*] and [names] sections. The tools
// read from it the platform variables, the tag names and the processes that
// kxplatform starts:
//
//   [[processes]]
//   program = "kxgraph"            # required
//   args = ["--port", "8080"]      # optional
//   name = "graph"                 # label in the output; default the program's file name
//   task = "GRAPH"                 # the kernel task the process registers
//   graphics = true                # the graphics task (default: program kxgraph)
//   env = { LANG = "C" }           # extra environment
//   wait_tasks = ["GRAPH"]         # tasks that must be registered before it starts
//   wait_tags = ["0:900"]          # digital, analog or long tags that must read non-zero
//
// Processes start in file order, but the graphics process first and the
// bridges (program kxbridge) next; one with waits starts once they hold
// (tasks that a bridge stands in for, its link status tags).
//
// The daemon's sections are checked with the daemon's own reader, so a file
// that the tools accept is one the daemon accepts. Every error names the
// file and the line.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kxkernel.h"

namespace kxtools {

struct ProcessSpec {
    std::string name;                                      // label, unique in the file
    std::string program;                                   // as written in the file
    std::vector<std::string> args;                         // arguments after the program
    std::vector<std::pair<std::string, std::string>> env;  // extra environment
    std::string task;                                      // kernel task name; empty = unknown
    bool graphics = false;                                 // the graphics task of the platform
    std::string restart = "no";  // its task's [tasks.*] restart: "no", "on-failure", "always"
    bool required = true;        // its task's [tasks.*] required
    std::vector<std::string> wait_tasks;  // registered before it starts
    std::vector<TagRef> wait_tags;        // non-zero before it starts
    std::vector<std::string> wait_tag_texts;  // as written, for messages
    int line = 0;                                          // line of the entry in the file
};

struct PlatformSetup {
    std::string path;                                            // the file read
    std::vector<std::pair<std::string, std::string>> variables;  // in file order
    std::map<std::string, TagRef> names;                         // tag names
    std::vector<ProcessSpec> processes;                          // in file order
    std::vector<std::string> task_names;  // [tasks.*] and the processes' tasks, once each
};

// Reads the platform file PATH into SETUP. Returns true, or false with a
// message "PATH:LINE: what is wrong" in ERROR.
bool LoadPlatformSetup(const std::string& path, PlatformSetup& setup, std::string& error);

// Finds the tag named by TEXT: a TYPE:INDEX reference, or a name of the
// platform file's [names]. Returns false with a message in ERROR when neither.
bool ResolveTagText(const PlatformSetup* setup, const std::string& text, TagRef& tag,
                    std::string& error);

// The [names] entry of TAG, or "" when it has none.
std::string NameOfTag(const PlatformSetup* setup, TagRef tag);

}  // namespace kxtools
