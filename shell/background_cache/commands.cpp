/*
 * Registers the asynchronous command that delivers the login background. A call takes its
 * arguments, waits for its turn at the background lock and then hands the slow work to a task,
 * which resolves the image, releases the lock and answers.
 */
#include "shell/background_cache/commands.h"

#include <exception>
#include <functional>
#include <string>

#include "framework/app.h"
#include "framework/settings.h"
#include "shell/background_cache/login_background.h"
#include "shell/command_set/command_set.h"

namespace vornw::shell {

void add_background_cache_commands(framework::Dispatcher& d) {
  const auto decl = commands::login_background_resolve();
  auto specs = decl.specs;
  framework::Command command{
      framework::Command::Mode::async,
      [specs](framework::Invocation&& inv) {
        auto args = framework::command::take_for_later(specs, inv);
        if (!args) return;
        framework::App app = std::get<0>(*args);
        std::string url = std::get<1>(*args);
        with_background_lock([app, url, responder = inv.responder](std::function<void()> release) {
          auto settings = framework::settings_of<LoginBackgroundSettings>(app);
          // A waiting job starts on whichever thread released the lock, so the download is moved
          // to a task and does not hold up that thread.
          app.tasks().spawn([settings, url, responder, release] {
            // The declared reply type: a resolve of another type does not compile.
            Result<std::remove_cvref_t<decltype(decl)>::reply_type> result = fail("登录背景解析失败");
            // The exception is turned into an ordinary error so that control still reaches the
            // release below. If it escaped, the lock would stay held and later calls would wait
            // forever.
            try {
              result = resolve_login_background(*settings, url);
            } catch (const std::exception& e) {
              result = fail(framework::command::body_failure("login_background_resolve", e.what()));
            }
            release();
            framework::command::answer(responder, result);
          });
        });
      },
      framework::command::argument_keys(std::get<0>(specs), std::get<1>(specs))};
  d.add(std::string(decl.name), std::move(command));
}

}  // namespace vornw::shell
