/*
 * Serves one fixed HTML page at the root path on each listener, with optional third-party frames
 * taken from the scenario. Configuring replaces the list of frame addresses under a mutex, and
 * each request copies that list before building its page, so a scenario change never mixes with a
 * page in progress. A request first takes a scripted fault, is journaled with that fault's index,
 * and then gets either the fault's answer or the page.
 */
#include "testkit/services/home_page_service.h"

#include <mutex>
#include <string>
#include <vector>

#include "testkit/services/markup.h"
#include "testkit/services/service_host.h"

namespace vornw::testkit {
namespace {

using nlohmann::json;

// Plain markup and styles, no pictures or fonts to fetch: the frame is loaded
// as soon as this one reply is (and the frames of `frames`, when any, as
// third-party pages carry them).
std::string home_page(const std::vector<std::string>& frames) {
  std::string framed;
  // The address lands inside a double-quoted attribute, so an unescaped quote in it would end the
  // attribute early. Frames keep the order of the list; an empty list adds nothing.
  for (const auto& src : frames)
    framed += "  <iframe class=\"third-party\" width=\"160\" height=\"90\" src=\"" + markup_escape(src) + "\"></iframe>\n";
  return std::string(R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Ardent英雄</title>
<style>
  html, body { margin: 0; height: 100%; overflow: hidden; }
  body { font-family: sans-serif; color: #f3efe4;
         background: radial-gradient(circle at 70% 30%, #3a5f8f 0, #1b2a44 45%, #0d131f 100%); }
  main { padding: 36px 48px; }
  h1 { margin: 0 0 8px; font-size: 34px; letter-spacing: 2px; }
  p { margin: 0 0 24px; color: #c9d4e6; }
  ul { list-style: none; margin: 0; padding: 0; max-width: 520px; }
  li { padding: 10px 14px; margin-bottom: 8px; background: rgba(255, 255, 255, 0.08);
       border-left: 3px solid #e0b45a; }
</style>
</head>
<body>
<main>
  <h1>)") + kHomePageHeading + R"(</h1>
  <p>本页由本地测试替身提供，只在测试环境中显示。</p>
  <ul>
    <li>新赛季预告：峡谷地图调整</li>
    <li>版本更新说明：平衡性改动</li>
    <li>活动：每日登录领取奖励</li>
  </ul>
)" + framed + R"(</main>
</body>
</html>
)";
}

class HomePageService : public Service {
 public:
  std::string name() const override { return "home_page"; }
  void configure(const json& section) override {
    // The new list is built before the lock is taken and then replaces the old one whole. A
    // section without an array of frames leaves the page with none, and entries that are not
    // strings are skipped.
    std::vector<std::string> frames;
    if (section.is_object() && section.contains("frames") && section["frames"].is_array())
      for (const auto& src : section["frames"])
        if (src.is_string()) frames.push_back(src.get<std::string>());
    std::lock_guard lock(mutex_);
    frames_ = std::move(frames);
  }

  void mount(ServiceHost& host) override {
    host_ = &host;
    host.get("/", [this](const httplib::Request& req, httplib::Response& res, const std::string& listener) {
      json entry = {{"service", "home_page"},
                    {"listener", listener},
                    {"path", req.path},
                    {"host", req.get_header_value("Host")},
                    {"ct", req.get_param_value("ct")},
                    {"co", req.get_param_value("co")}};
      // The fault is taken before the entry is written, so the journal can tell which rule
      // applied; null means none. Journaling before the delay records the request even while its
      // reply is held back.
      auto fault = host_->take_fault(name(), {req.path, std::nullopt});
      entry["fault"] = fault ? json((*fault)["index"]) : json();
      host_->journal(entry);
      if (fault) {
        ServiceHost::delay(*fault);
        // A fault that only delays returns false here, and the normal page follows.
        if (ServiceHost::answer_fault(*fault, res)) return;
      }
      std::vector<std::string> frames;
      {
        std::lock_guard lock(mutex_);
        frames = frames_;
      }
      res.set_content(home_page(frames), "text/html; charset=utf-8");
    });
  }

 private:
  ServiceHost* host_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> frames_;
};

}  // namespace

std::unique_ptr<Service> make_home_page_service() { return std::make_unique<HomePageService>(); }

}  // namespace vornw::testkit
