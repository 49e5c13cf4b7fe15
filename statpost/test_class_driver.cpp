// Runs a script of Statpost calls in a process of its own, for tests.
//   statpost_class_driver SCRIPT.json RESULTS.jsonl
// The script is an array of steps {"op": ..., ...}; each step writes one line
// {"op": ..., "result": ...} or {"op": ..., "exception": text} to RESULTS.
#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "statpost/statpost.h"
#include "statpost/statpost_c.h"

using nlohmann::json;

namespace {

// The members both parameter records share; absent ones keep their defaults.
template <class Params>
void read_shared_params(const json& j, Params& p) {
  p.channel = j.value("channel", "");
  p.event_name = j.value("event_name", "");
  p.device_id = j.value("device_id", "");
  p.device_model = j.value("device_model", "");
  p.os = j.value("os", "");
  p.os_version = j.value("os_version", "");
  p.sdk_version = j.value("sdk_version", "");
  p.manufacturer = j.value("manufacturer", "");
  p.app_version = j.value("app_version", "");
  p.install_time = j.value("install_time", std::int64_t{0});
  p.ram = j.value("ram", "");
  p.disk = j.value("disk", "");
  // The default takes the field's own type, because client_time is a number in InitParams and text
  // in NewInitParams. An absent member therefore gives 0 in one and an empty text in the other.
  p.client_time = j.value("client_time", decltype(p.client_time){});
  p.account_id = j.value("account_id", "");
  p.role_id = j.value("role_id", "");
  p.role_lv = j.value("role_lv", "");
  p.uid = j.value("uid", "");
  p.guid = j.value("guid", "");
}

InitParams init_params(const json& j) {
  InitParams p;
  p.game_id = j.value("game_id", 0);
  read_shared_params(j, p);
  return p;
}

NewInitParams new_init_params(const json& j) {
  NewInitParams p;
  p.appid = j.value("appid", "");
  read_shared_params(j, p);
  p.zone_offset = j.value("zone_offset", 0);
  return p;
}

// Copies out a chosen subset of the record, so a field left out here cannot be checked through a
// "current_params" step.
json params_json(const NewInitParams& p) {
  return json{{"appid", p.appid},
              {"channel", p.channel},
              {"event_name", p.event_name},
              {"device_id", p.device_id},
              {"account_id", p.account_id},
              {"uid", p.uid},
              {"client_time", p.client_time},
              {"install_time", p.install_time}};
}

// Runs one step and returns the value main stores under "result". "obj" picks the slot, 0 by
// default. The operations that create objects and "hello" come before the slot lookup, since they
// must work when no Statpost exists yet at that index.
json run_step(std::vector<std::unique_ptr<Statpost>>& objects, const json& step) {
  const std::string op = step.at("op");
  const std::size_t index = step.value("obj", 0);
  if (op == "new") {
    // The max keeps the vector from shrinking, which would destroy objects in higher slots. With
    // one object and "obj" 2 the size becomes 3 and slot 1 stays null.
    objects.resize(std::max(objects.size(), index + 1));
    // The new object is fully constructed before the assignment destroys one already in the slot,
    // so the two exist together for a moment.
    objects[index] = std::make_unique<Statpost>(static_cast<Environment>(step.value("env", 1)));
    return true;
  }
  if (op == "move") {
    const std::size_t to = step.at("to");
    objects.resize(std::max(objects.size(), to + 1));
    // The source slot keeps its moved-from object, so later steps can still address it. Growing
    // the vector first is harmless to that object, as only the owning pointers are relocated.
    objects[to] = std::make_unique<Statpost>(std::move(*objects.at(index)));
    return true;
  }
  if (op == "copy") {
    const std::size_t to = step.at("to");
    objects.resize(std::max(objects.size(), to + 1));
    objects[to] = std::make_unique<Statpost>(*objects.at(index));
    return true;
  }
  if (op == "hello") {
    std::string text = step.value("text", "");
    const int code = HelloWorld(text);
    // The call finished in the statement before, so "text" shows the string as HelloWorld left it.
    return json{{"code", code}, {"text", text}};
  }
  // An index past the end throws std::out_of_range here, which main records as this step's
  // exception.
  Statpost& sp = *objects.at(index);
  if (op == "initialize") {
    InitParams p = init_params(step.value("params", json::object()));
    return sp.initialize(p);
  }
  if (op == "initialize_new") {
    NewInitParams p = new_init_params(step.value("params", json::object()));
    return sp.initialize_new(p);
  }
  if (op == "is_inited") return sp.isInited();
  if (op == "current_params") return params_json(sp.getCurrentInitParam());
  if (op == "report_record") {
    InitParams p = init_params(step.value("params", json::object()));
    // "event" is required and throws when absent, while "time" falls back to 0. Here "props" is
    // plain text; "report_json" passes a JSON value instead, null when absent.
    return sp.ReportCustomEvent(step.at("event"), step.value("time", std::int64_t{0}), 100882, p,
                                step.value("props", ""));
  }
  if (op == "report_json")
    return sp.ReportCustomEvent(step.at("event"), step.value("props", json()));
  if (op == "report_account") return sp.ReportAccountPropertyEvent(step.value("props", json()));
  if (op == "report_login") return sp.ReportLoginEvent(step.value("account", ""));
  if (op == "report_location") {
    return sp.ReportDeviceLocation(step.at("game_id"), step.at("channel"), step.at("device_id"),
                                   step.at("guid"), step.at("location"), step.at("time"));
  }
  if (op == "set_pub") return sp.SetPubProperty(step.at("text"));
  if (op == "del_pub") return sp.DelPubProperty(step.at("name"));
  if (op == "del_all_pub") return sp.DelAllPubProperty();
  if (op == "resend") {
    sp.reReportFailedEventData();
    // No result is taken from the call, so true says only that it returned without throwing.
    return true;
  }
  if (op == "send") {
    // The marker goes in as the third argument and comes back in the result, which shows whether
    // the call changed it.
    std::string unused = "untouched";
    std::string reply = sp.SendHttpPostRequest(step.at("url"), step.at("body"), unused);
    return json{{"reply", reply}, {"unused", unused}};
  }
  if (op == "parallel") {
    // Two threads report events on the one object at once, in the record
    // form or in the JSON form (which reaches the stores).
    const int count = step.value("count", 5);
    const bool json_form = step.value("form", "record") == "json";
    std::vector<std::thread> threads;
    // Both threads increment this counter, so it has to be atomic. With the default count of 5 the
    // highest possible result is 2 * 5 = 10.
    std::atomic<int> accepted{0};
    for (int t = 0; t < 2; ++t) {
      // t is captured by value because the loop changes it while the thread may already be
      // running. The other captures are references to locals that stay alive until the joins
      // below.
      threads.emplace_back([&, t] {
        for (int i = 0; i < count; ++i) {
          InitParams p;
          const std::string name = "parallel-" + std::to_string(t);
          const bool ok = json_form ? sp.ReportCustomEvent(name, json{{"i", i}})
                                    : sp.ReportCustomEvent(name, i, 0, p, "");
          if (ok) ++accepted;
        }
      });
    }
    // Joining must come before the counter is read, and before the locals the threads refer to go
    // out of scope.
    for (auto& th : threads) th.join();
    return accepted.load();
  }
  // Reached only after the slot lookup, so an unknown operation on an index past the end reports
  // the lookup's error instead.
  throw std::runtime_error("unknown op " + op);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: statpost_class_driver SCRIPT RESULTS\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  // Parsing happens outside the try below, so a script that cannot be read or parsed ends the run
  // instead of giving a result line.
  const json script = json::parse(in);
  std::ofstream results(argv[2]);
  // Lives across all steps, so that a later step can use an object an earlier one made.
  std::vector<std::unique_ptr<Statpost>> objects;
  for (const auto& step : script) {
    json line = {{"op", step.at("op")}};
    // A step that throws gets an "exception" member in place of "result", and the script goes on
    // with the next step.
    try {
      line["result"] = run_step(objects, step);
    } catch (const std::exception& e) {
      line["exception"] = e.what();
    }
    // Flushing after each step keeps the finished lines in the file even if a later step brings
    // the process down.
    results << line.dump() << '\n' << std::flush;
  }
  return 0;
}
