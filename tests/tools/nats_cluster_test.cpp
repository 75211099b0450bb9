// nats_cluster_test.cpp - the NATS fixture of the bridge tests on real
// nats-server processes: three servers form one cluster and carry a message
// from one to another; a key-value entry acknowledged with three replicas
// outlives kill -9 of its stream leader; a killed server restarts on its
// ports and rejoins; one server keeps its store across a restart.
// test-link: PkgConfig::NATS PkgConfig::HTTPLIB
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nats_cluster.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::NatsCluster;
using testsupport::TempDir;

// A libnats connection to any of URLS, destroyed with the object.
struct Connection {
    natsConnection* nc = nullptr;
    explicit Connection(const std::vector<std::string>& urls) {
        std::vector<const char*> list;
        for (const std::string& u : urls) list.push_back(u.c_str());
        natsOptions* opts = nullptr;
        natsOptions_Create(&opts);
        natsOptions_SetServers(opts, list.data(), static_cast<int>(list.size()));
        natsOptions_SetTimeout(opts, 2000);
        natsOptions_SetMaxReconnect(opts, 60);
        natsOptions_SetReconnectWait(opts, 100);
        natsConnection_Connect(&nc, opts);
        natsOptions_Destroy(opts);
    }
    ~Connection() { natsConnection_Destroy(nc); }
};

// The value of KEY in BUCKET through a fresh connection to URLS, retried
// until TIMEOUT (a failover makes the first tries fail); "" when absent.
std::string KvGet(const std::vector<std::string>& urls, const std::string& bucket, const std::string& key,
                  std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        Connection c(urls);
        jsCtx* js = nullptr;
        kvStore* kv = nullptr;
        kvEntry* entry = nullptr;
        std::string value;
        jsOptions options;
        jsOptions_Init(&options);
        options.Wait = 500;  // ms for each JetStream request: retry rather than wait
        if (c.nc && natsConnection_JetStream(&js, c.nc, &options) == NATS_OK &&
            js_KeyValue(&kv, js, bucket.c_str()) == NATS_OK &&
            kvStore_Get(&entry, kv, key.c_str()) == NATS_OK) {
            value = kvEntry_ValueString(entry);
        }
        kvEntry_Destroy(entry);
        kvStore_Destroy(kv);
        jsCtx_Destroy(js);
        if (!value.empty()) return value;
        std::this_thread::sleep_for(100ms);
    }
    return "";
}

// Creates BUCKET (REPLICAS copies) through URLS and puts KEY = VALUE in it:
// the put's acknowledged revision, 0 on any failure.
uint64_t KvCreateAndPut(const std::vector<std::string>& urls, const std::string& bucket,
                        int replicas, const std::string& key, const std::string& value) {
    Connection c(urls);
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;
    uint64_t revision = 0;
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = bucket.c_str();
    config.Replicas = replicas;
    if (c.nc && natsConnection_JetStream(&js, c.nc, nullptr) == NATS_OK &&
        js_CreateKeyValue(&kv, js, &config) == NATS_OK &&
        kvStore_PutString(&revision, kv, key.c_str(), value.c_str()) != NATS_OK)
        revision = 0;
    kvStore_Destroy(kv);
    jsCtx_Destroy(js);
    return revision;
}

TEST(NatsCluster, ThreeServersCarryAMessageAndKeepAnAcknowledgedEntryThroughLeaderKill) {
    TempDir dir("nats-cluster-");
    NatsCluster cluster(dir.path(), 3);
    ASSERT_TRUE(cluster.Start()) << cluster.log(0);
    const int meta = cluster.MetaLeader();
    ASSERT_GE(meta, 0);

    // A message published on n3 reaches a subscriber on n1 (across a route).
    {
        Connection sub_side({cluster.url(0)}), pub_side({cluster.url(2)});
        ASSERT_NE(sub_side.nc, nullptr);
        ASSERT_NE(pub_side.nc, nullptr);
        natsSubscription* sub = nullptr;
        ASSERT_EQ(natsConnection_SubscribeSync(&sub, sub_side.nc, "kx.TEST.data"), NATS_OK);
        ASSERT_EQ(natsConnection_Flush(sub_side.nc), NATS_OK);
        natsMsg* msg = nullptr;
        // Interest crosses the route asynchronously: publish until one arrives.
        for (int attempt = 0; attempt < 50 && msg == nullptr; ++attempt) {
            natsConnection_PublishString(pub_side.nc, "kx.TEST.data", "hello");
            natsConnection_Flush(pub_side.nc);
            natsSubscription_NextMsg(&msg, sub, 100);
        }
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)), "hello");
        natsMsg_Destroy(msg);
        natsSubscription_Destroy(sub);
    }

    // An entry acknowledged by a bucket of three replicas survives kill -9 of
    // the bucket's stream leader.
    ASSERT_GT(KvCreateAndPut(cluster.urls(), "kxtest", 3, "birth", "seq-42"), 0u);
    const int leader = cluster.StreamLeader("KV_kxtest");
    ASSERT_GE(leader, 0);
    cluster.Kill(leader);
    EXPECT_FALSE(cluster.running(leader));
    EXPECT_EQ(KvGet(cluster.urls(), "kxtest", "birth", 15s), "seq-42");

    // The killed server comes back on its ports and the three agree again.
    ASSERT_TRUE(cluster.Restart(leader)) << cluster.log(leader);
    EXPECT_GE(cluster.MetaLeader(), 0);
    EXPECT_EQ(KvGet({cluster.url(leader)}, "kxtest", "birth", 10s), "seq-42");
}

TEST(NatsCluster, OneServerKeepsItsStoreAcrossARestart) {
    TempDir dir("nats-one-");
    NatsCluster cluster(dir.path(), 1);
    ASSERT_TRUE(cluster.Start()) << cluster.log(0);
    EXPECT_EQ(cluster.MetaLeader(), 0);
    ASSERT_GT(KvCreateAndPut({cluster.url(0)}, "kxone", 1, "k", "v1"), 0u);
    const pid_t first = cluster.pid(0);
    cluster.Stop(0);
    EXPECT_FALSE(cluster.running(0));
    ASSERT_TRUE(cluster.Restart(0)) << cluster.log(0);
    EXPECT_NE(cluster.pid(0), first);
    EXPECT_EQ(KvGet({cluster.url(0)}, "kxone", "k", 10s), "v1");
}

}  // namespace
