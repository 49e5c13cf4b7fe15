// Reading a 1 MiB payload and writing a 1,000-task list reply with the record
// layer, beside nlohmann-json's plain parse and dump of the same text.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "shell/records/argument_records.h"
#include "shell/records/delivery_records.h"
#include "shell/records/json_text.h"
#include "shell/records/record.h"

namespace {

using nlohmann::json;

// A `legacy_sdk_call` argument whose payload is about 1 MiB of mixed JSON.
const std::string& payload_text() {
  // Built once, on the first call, so both read benchmarks parse the very same string. The inner
  // `text` is a separate variable that hides the static one.
  static const std::string text = [] {
    json items = json::array();
    std::string text;
    // The size is that of the last dump, so the loop ends only just after a dump: the item count
    // is a multiple of 256 plus one, and the text can pass 1 MiB by up to 256 items.
    for (int i = 0; text.size() < (1u << 20); ++i) {
      items.push_back({{"id", i},
                       {"name", "角色-" + std::to_string(i)},
                       {"score", i * 1.25},
                       {"tags", {"a", "b\n", "c\"d"}},
                       {"active", i % 2 == 0},
                       {"extra", nullptr}});
      // Dumping after every item would make the building quadratic, so the size is refreshed at i
      // = 0, 256, 512 and so on.
      if (i % 256 == 0) text = json{{"operation", "roles"}, {"payload", {{"items", items}}}}.dump();
    }
    return json{{"operation", "roles"}, {"payload", {{"items", items}}}}.dump();
  }();
  return text;
}

std::vector<vornw::DeliveryTask> tasks() {
  std::vector<vornw::DeliveryTask> list;
  for (int i = 0; i < 1000; ++i) {
    vornw::DeliveryTask t;
    t.task_id = "task-" + std::to_string(i);
    t.game_id = "82";
    t.status = vornw::DeliveryTaskStatus::Downloading;
    t.progress_rate = i / 10.0;
    t.downloaded_bytes = std::uint64_t(i) * 1048576;
    // 2^32, one more than 32 bits hold, so the writer has to print a true 64-bit number.
    t.total_bytes = 4294967296ull;
    t.resumable = true;
    t.install_path = "/games/阿登英雄/" + std::to_string(i);
    t.retry_count = std::uint32_t(i % 3);
    list.push_back(std::move(t));
  }
  return list;
}

// The text is fetched before the loop, which keeps its building out of the timing.
void BM_ReadPayload_Records(benchmark::State& state) {
  const std::string& text = payload_text();
  for (auto _ : state) {
    auto request = vornw::read_json_text<vornw::Request>(text);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ReadPayload_Records)->Unit(benchmark::kMillisecond);

void BM_ReadPayload_NlohmannParse(benchmark::State& state) {
  const std::string& text = payload_text();
  for (auto _ : state) {
    // The value is local to the pass, so freeing its tree is timed along with the parse.
    auto value = json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_ReadPayload_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_WriteTaskList_Records(benchmark::State& state) {
  const auto list = tasks();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vornw::write_json(list);
    // Each pass writes the same list, so the last size holds for all of them.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}
BENCHMARK(BM_WriteTaskList_Records)->Unit(benchmark::kMicrosecond);

void BM_WriteTaskList_NlohmannDump(benchmark::State& state) {
  // The same text parsed once into a value, then dumped.
  const json value = json::parse(vornw::write_json(tasks()));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = value.dump();
    // Taken from this dump itself, as nlohmann sorts object keys and formats numbers its own way,
    // so its length may differ from the record layer's.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}
BENCHMARK(BM_WriteTaskList_NlohmannDump)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines `main`, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
