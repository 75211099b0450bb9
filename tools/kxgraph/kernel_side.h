// kernel_side.h - the graphics task "GRAPH" towards the kernel.
//
// One thread (RunGraphTask) makes the task's kernel calls: it drains the
// task's mailbox, feeds the draw messages into the frame store, publishes
// complete frames of the open displays, posts the commands the displays
// queued into the chart server's mailbox, re-activates the displays when the
// chart server announces itself, and closes displays whose page is gone.
// Between passes it blocks in the kernel until its mailbox holds a message,
// another thread wakes it (WakeKernelThread), a stop is requested or the
// kernel is lost; while displays are open it also wakes every 100 ms to
// follow their window and band tags. With no display open and no message
// it takes no CPU.
#pragma once

#include <string>

#include "graph_state.h"

namespace kxgraph {

// Reads the chart server's configuration, registers "GRAPH" and checks its
// mailbox (key 42 of the global table). false with ERROR naming the file or
// the cause when the task cannot start.
bool StartGraphTask(GraphState& state, std::string& error);
// The kernel loop; returns when a stop is requested, the kernel is lost, or
// RequestGraphStop was called.
void RunGraphTask(GraphState& state);
// Shows TEXT on the task's message tag (kxctl tasks shows it).
void WriteTaskMessage(GraphState& state, const std::string& text);
// Resets every open display, writes status 0 and deregisters.
void StopGraphTask(GraphState& state);

// Ends RunGraphTask soon, from any thread (not from a signal handler).
void RequestGraphStop(GraphState& state);
// Makes the kernel thread run a pass now (new commands are queued). Under the lock.
void WakeKernelThread(GraphState& state);

}  // namespace kxgraph
