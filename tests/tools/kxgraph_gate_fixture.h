// kxgraph_gate_fixture.h - the viewer's HttpGate on a free port of
// 127.0.0.1, run on a thread of the test, for the tests of the viewer's front.
//
// A test's SetUp adds its routes to `routes`, then calls StartGate with its
// limits (and its TLS context, which must outlive the test). TearDown stops
// the gate and joins its thread. Connect opens a raw connection whose every
// read and write waits at most 3 s.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "http_gate.h"
#include "viewer_client.h"

namespace gate_fixture {

class GateFixture : public ::testing::Test {
protected:
    kxgraph::GatedServer routes;
    std::unique_ptr<kxgraph::HttpGate> gate;
    std::thread thread;
    int port = 0;

    void StartGate(const kxgraph::GateLimits& limits, kxgraph::TlsServer* tls = nullptr) {
        gate = std::make_unique<kxgraph::HttpGate>(routes, limits);
        if (tls != nullptr) gate->UseTls(tls);
        std::string error;
        port = gate->Listen("127.0.0.1", 0, error);
        ASSERT_GT(port, 0) << error;
        thread = std::thread([this] { gate->Run(); });
    }

    void TearDown() override {
        if (thread.joinable()) {
            gate->Stop();
            thread.join();
        }
        gate.reset();
    }

    int Connect() {
        const int fd = viewer_client::ConnectLocal(port, 3);
        EXPECT_GE(fd, 0);
        return fd;
    }
};

}  // namespace gate_fixture
