/*
 * Tests windows, messages and named semaphores between threads and between processes. Most tests
 * put a window on a thread of its own, wait on a promise for its handle, then post or send from
 * the test thread while the owning thread's loop dispatches to the registered procedure. Results
 * are read from return values and from what the procedure recorded, usually after a message that
 * ends the loop and a join. Some tests bypass the sending functions and write raw 32-byte frames
 * to the window's Unix socket under the runtime directory. The last two tests form a pair: one
 * starts this same binary again as a peer process running the other.
 */
#include "platform/message_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <string>
#include <thread>
#include <vector>

#include "base/test_support.h"
#include "base/utf.h"
#include "platform/named_objects.h"
#include "platform/named_semaphore.h"
#include "testkit/support/platform/private_runtime_dir_for_testing.h"
#include "platform/process.h"
#include "testkit/support/platform/test_support.h"

using namespace vornw::platform;
using namespace std::chrono_literals;

namespace {

// Runs a loop on a thread of its own with one window of `cls`; the procedure
// appends "msg:wparam:lparam" (copy-data: "cd:dw:cb:first byte") to `seen`.
struct LoopThread {
  // Guards `seen`, which the procedure fills on the loop thread. Tests that read `seen` without
  // the lock do so after joining the thread.
  std::mutex mutex;
  std::vector<std::string> seen;
  WindowHandle window = 0;
  std::thread thread;

  // Registers the class before starting the thread, because creating a window needs it, and
  // returns once the thread has reported its handle, or 0 if creation failed. With `pump` false
  // the window exists but nothing takes its messages.
  LoopThread(const std::string& cls, const std::string& title, bool pump = true) {
    std::promise<WindowHandle> made;
    auto future = made.get_future();
    register_window_class(cls, [this](WindowHandle h, std::uint32_t m, std::uint64_t w, std::int64_t l) -> std::int64_t {
      std::unique_lock lock(mutex);
      if (m == WM_COPYDATA) {
        auto* cds = reinterpret_cast<const CopyDataStruct*>(l);
        // A null lparam gets its own answer, 7, so a sender can tell it from the 1 given for real
        // copy data.
        if (!cds) {
          seen.push_back("cd:null");
          return 7;
        }
        // The first payload byte prints as a number, so 0x41 gives 65; a null data pointer prints
        // -1 even when `cb_data` is nonzero.
        seen.push_back(fmt::format("cd:{}:{}:{}", cds->dw_data, cds->cb_data,
                                   cds->lp_data ? static_cast<const unsigned char*>(cds->lp_data)[0] : -1));
        return 1;
      }
      if (m == WM_DESTROY) {
        seen.push_back("destroy");
        // The 3 travels as the quit message's wparam and ends up in `seen` as "quit:3".
        post_quit_message(3);
        return 0;
      }
      seen.push_back(fmt::format("{}:{}:{}", m, w, l));
      // A result computed from wparam shows that the reply belongs to this send: 21 comes back as
      // 42.
      if (m == WM_USER + 1) return static_cast<std::int64_t>(w) * 2;
      // The default handling of WM_CLOSE destroys the window, which calls this procedure again
      // with WM_DESTROY on the same thread. The mutex is not recursive, so holding it across the
      // call would deadlock.
      lock.unlock();
      return default_window_proc(h, m, w, l);
    });
    // Class, title and `pump` are copied because the thread outlives the constructor's parameters.
    // The promise is taken by reference, which works because the constructor waits on its future.
    thread = std::thread([&, cls, title, pump] {
      auto w = create_window(cls, title);
      made.set_value(w ? *w : 0);
      if (!pump) {
        // Keeps the window alive but unserved for 1.5 seconds; the thread's end then takes the
        // window with it.
        std::this_thread::sleep_for(1500ms);
        return;
      }
      Msg msg;
      while (get_message(msg) > 0) {
        translate_message(msg);
        dispatch_message(msg);
      }
      std::lock_guard lock(mutex);
      seen.push_back(fmt::format("quit:{}", msg.wparam));
    });
    window = future.get();
  }
  ~LoopThread() {
    // Tests may join earlier to read `seen`. Where the loop pumps, something must already have
    // ended it, such as a WM_CLOSE, or this join waits forever.
    if (thread.joinable()) thread.join();
  }
  std::vector<std::string> wait_for(std::size_t n) {
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mutex);
        if (seen.size() >= n) return seen;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Appends the process id so that test processes running side by side do not meet under the same
// name. Within one process the same stem gives the same name again, which lets a test rebuild a
// title it used before.
std::string unique(const std::string& stem) { return stem + std::to_string(::getpid()); }

}  // namespace

TEST(MessageWindow, ClassesRegisterOnceAndWindowsNeedOne) {
  const std::string cls = unique("TestClassOnce");
  EXPECT_TRUE(register_window_class(cls, default_window_proc));
  EXPECT_EQ(register_window_class(cls + "", default_window_proc).error(), "Class already exists.");
  // Class names are compared without regard to case, so the lowercase spelling counts as a
  // duplicate.
  EXPECT_EQ(register_window_class(vornw::ascii_lower(cls), default_window_proc).error(), "Class already exists.");
  EXPECT_EQ(create_window(unique("NoSuchClass"), "x").error(), "Cannot find window class.");
}

TEST(MessageWindow, LoopKeepsOrderAnswersSendsAndEndsAfterDestroy) {
  const std::string cls = unique("TestLoop");
  LoopThread loop(cls, unique("Loop.Title"));
  ASSERT_NE(loop.window, 0u);
  // Handles must fit in 32 bits: the socket's file name and the frame's handle field both hold
  // just that much.
  EXPECT_LE(loop.window, 0xFFFFFFFFu);
  EXPECT_EQ(find_window(vornw::ascii_lower(cls), std::nullopt), loop.window);
  EXPECT_EQ(find_window(std::nullopt, vornw::ascii_lower(unique("LOOP.TITLE"))), loop.window);
  // When both class and title are given, both must match; the right class with another title finds
  // nothing.
  EXPECT_EQ(find_window(cls, std::string("other")), std::nullopt);

  { auto p = post_message(loop.window, WM_USER + 5, 0xFFFFFFFFull, -1); EXPECT_TRUE(p) << p.error(); }
  // The send follows the post from the same thread, and the expected record below requires the
  // posted message to be handled first.
  EXPECT_EQ(send_message(loop.window, WM_USER + 1, 21, 0).value(), 42);
  const std::vector<std::uint8_t> bytes(1312, 0x41);
  EXPECT_EQ(send_copy_data(loop.window, 0, 10025, bytes).value(), 1);
  // Announces a size of 1072 without any bytes. The procedure must still see that size, with a
  // null data pointer, hence "cd:10026:1072:-1".
  EXPECT_EQ(send_copy_data(loop.window, 0, 10026, std::nullopt, std::nullopt, 1072).value(), 1);
  EXPECT_EQ(send_copy_data_without_struct(loop.window).value(), 7);
  // Refused on the sender's side, so it leaves no entry in `seen`.
  EXPECT_EQ(post_message(loop.window, WM_COPYDATA, 0, 0).error(), "Invalid message for a post.");
  EXPECT_TRUE(post_message(loop.window, WM_CLOSE, 0, 0));
  loop.thread.join();
  // WM_USER is 1024, so the post of WM_USER + 5 reads 1029 and the send of WM_USER + 1 reads 1025.
  // WM_CLOSE is 16, and its default handling leads to "destroy" and then to the quit code 3.
  EXPECT_EQ(loop.seen, (std::vector<std::string>{"1029:4294967295:-1", "1025:21:0", "cd:10025:1312:65",
                                                  "cd:10026:1072:-1", "cd:null", "16:0:0", "destroy", "quit:3"}));
  EXPECT_FALSE(is_window(loop.window));
  EXPECT_EQ(find_window(cls, std::nullopt), std::nullopt);
  EXPECT_EQ(post_message(loop.window, WM_USER, 0, 0).error(), "Invalid window handle.");
}

// A runtime or ProgramData folder deep enough that its sockets' paths pass
// the 108 bytes of a socket address still registers, finds and serves windows.
TEST(MessageWindow, AFolderDeeperThanASocketAddressStillServes) {
  vornw::testing::TempDir base("message-window-deep-");
  std::filesystem::path deep = base.path();
  while (deep.string().size() < 140) deep /= "a-long-folder-name";
  std::filesystem::create_directories(deep);
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because `setenv` may invalidate the pointer that `getenv` returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  {
    // The inner scope ends the loop and its window before the variable is restored, so the window
    // lives its whole life under the deep folder.
    const std::string cls = unique("TestDeep");
    LoopThread loop(cls, unique("Deep.Title"));
    ASSERT_NE(loop.window, 0u);
    EXPECT_EQ(find_window(cls, std::nullopt), loop.window);
    EXPECT_EQ(send_message(loop.window, WM_USER + 1, 21, 0).value(), 42);
    EXPECT_TRUE(post_message(loop.window, WM_CLOSE, 0, 0));
    loop.thread.join();
  }
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

// A peer's request for WM_COPYDATA that carries no copy data hands the
// procedure lparam 0, never the number the peer wrote there; posted, it is
// dropped (a copy data message is only ever sent).
TEST(MessageWindow, CopyDataWithoutItsDataNeverPassesThePeersLparam) {
  const std::string cls = unique("TestBareCopy");
  LoopThread loop(cls, unique("BareCopy.Title"));
  ASSERT_NE(loop.window, 0u);
  // The socket is named after the handle in eight lowercase hex digits, so handle 0x1a would be
  // served at "0000001a.sock".
  const std::string path = (*runtime_dir() / "windows" / fmt::format("{:08x}.sock", loop.window)).string();
  // One frame on a connection of its own; the reply's result, if one came.
  const auto frame_to_window = [&](std::uint8_t kind, std::uint8_t flags, std::uint32_t message, std::uint64_t lparam) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Bytes 0 to 3 are fixed, then come kind and flags. The handle starts at byte 8, the message
    // at 12, wparam at 16 and lparam at 24, each with its low byte first; wparam stays zero here.
    unsigned char frame[32] = {0x56, 0x57, 0x4D, 0x31, kind, flags, 0, 0};
    for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<unsigned char>(loop.window >> (8 * i));
    for (int i = 0; i < 4; ++i) frame[12 + i] = static_cast<unsigned char>(message >> (8 * i));
    for (int i = 0; i < 8; ++i) frame[24 + i] = static_cast<unsigned char>(lparam >> (8 * i));
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    EXPECT_EQ(::send(fd, frame, sizeof frame, MSG_NOSIGNAL), 32);
    ::shutdown(fd, SHUT_WR);
    unsigned char reply[16] = {};
    std::size_t got = 0;
    // A stream may deliver the reply in pieces, so reading goes on until 16 bytes are in or the
    // peer closes.
    for (ssize_t n; got < sizeof reply && (n = ::recv(fd, reply + got, sizeof reply - got, 0)) > 0;) got += n;
    ::close(fd);
    // The result starts at byte 8 and its low byte is enough for the 7 expected here. Anything
    // shorter than a full reply counts as no answer.
    return got == sizeof reply ? std::optional<int>(reply[8]) : std::nullopt;
  };
  // The procedure casts lparam to a pointer and reads through it, so letting this number pass
  // would make it read from that address. An answer of 7 shows it received null.
  constexpr std::uint64_t kForged = 0x00000000DEADBEE8ull;
  EXPECT_EQ(frame_to_window(2, 0, WM_COPYDATA, kForged), 7);      // sent: the procedure sees none
  EXPECT_EQ(frame_to_window(2, 2, WM_COPYDATA, kForged), 7);      // bytes announced without the copy data
  EXPECT_EQ(frame_to_window(1, 0, WM_COPYDATA, kForged), std::nullopt);  // posted: dropped
  EXPECT_TRUE(post_message(loop.window, WM_CLOSE, 0, 0));
  loop.thread.join();
  // Two "cd:null" entries match the two sent frames. The posted one left no trace, although the
  // close that follows it was handled.
  EXPECT_EQ(loop.seen, (std::vector<std::string>{"cd:null", "cd:null", "16:0:0", "destroy", "quit:3"}));
}

TEST(MessageWindow, SendsFailAtOnceOrTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send_message(0x7ABCDE10, WM_USER, 0, 0).error(), "Invalid window handle.");
  // The bound tells an immediate refusal from a send that ran into a time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);

  LoopThread idle(unique("TestIdle"), "idle", /*pump=*/false);
  ASSERT_NE(idle.window, 0u);
  // The thread sleeps for 1500 ms without taking messages, so the 100 ms limit runs out while the
  // window still exists.
  EXPECT_EQ(send_message(idle.window, WM_USER, 0, 0, 100ms).error(),
            "This operation returned because the timeout period expired.");
  // A post succeeds once queued; it does not depend on the owner ever taking the message.
  EXPECT_TRUE(post_message(idle.window, WM_USER, 0, 0));
  // A send without a limit waits in the window's queue; the window's end answers it.
  auto pending = std::async(std::launch::async, [&] { return send_message(idle.window, WM_USER + 1, 1, 0); });
  idle.thread.join();  // the thread ends and takes its window with it
  EXPECT_FALSE(is_window(idle.window));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), "Invalid window handle.");
}

TEST(MessageWindow, SendFromTheOwningThreadRunsTheProcedureAtOnce) {
  const std::string cls = unique("TestOwn");
  int calls = 0;
  register_window_class(cls, [&](WindowHandle, std::uint32_t m, std::uint64_t, std::int64_t) -> std::int64_t {
    // Counts just WM_USER, so messages that creating or destroying the window may bring do not
    // disturb the expected count of one.
    if (m == WM_USER) ++calls;
    return 5;
  });
  auto w = create_window(cls, "own");
  ASSERT_TRUE(w);
  // No loop runs in this test, so the answer can come only from calling the procedure directly on
  // this thread.
  EXPECT_EQ(send_message(*w, WM_USER, 0, 0).value(), 5);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(destroy_window(*w));
  // The first call ended the window, so a second one on the same handle must report failure.
  EXPECT_FALSE(destroy_window(*w));
}

// A peer that connects and sends half a request holds up neither the other
// windows of the thread nor its own window's later senders past the request
// time limit; a peer that connects and closes at once (a liveness probe) is
// ignored.
TEST(MessageWindow, AStalledPeerHoldsUpNoOtherWindowOfTheThread) {
  const std::string cls = unique("TestStalled");
  register_window_class(cls, [](WindowHandle, std::uint32_t m, std::uint64_t w, std::int64_t) -> std::int64_t {
    if (m == WM_USER + 2) post_quit_message(0);
    return m == WM_USER + 1 ? static_cast<std::int64_t>(w) + 1 : 0;
  });
  std::promise<std::pair<WindowHandle, WindowHandle>> made;
  auto future = made.get_future();
  std::thread loop([&] {
    // Both windows belong to this one thread and share its loop, so a blocking read on the
    // connection to `a` would also stop `b`.
    auto a = create_window(cls, "stalled.a");
    auto b = create_window(cls, "stalled.b");
    made.set_value({a ? *a : 0, b ? *b : 0});
    Msg msg;
    while (get_message(msg) > 0) dispatch_message(msg);
  });
  const auto [a, b] = future.get();
  ASSERT_TRUE(a != 0 && b != 0);
  const auto socket_of = [](WindowHandle w) {
    return (*runtime_dir() / "windows" / fmt::format("{:08x}.sock", w)).string();
  };
  const auto connect_to = [](const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  ::close(connect_to(socket_of(a)));  // a liveness probe
  const int stalled = connect_to(socket_of(a));
  // The first 8 of a frame's 32 bytes: enough to start a request, while the handle and message
  // never arrive.
  const unsigned char half[8] = {0x56, 0x57, 0x4D, 0x31, 2, 0, 0, 0};
  ASSERT_EQ(::send(stalled, half, sizeof half, MSG_NOSIGNAL), 8);

  const auto start = std::chrono::steady_clock::now();
  // Sent while the half request is still open. The procedure adds one, so 41 comes back as 42, and
  // the time limit makes a held-up loop show as a failure.
  EXPECT_EQ(send_message(b, WM_USER + 1, 41, 0, 4000ms).value(), 42);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4000ms);
  // The window behind the stalled peer answers once the peer's time is up.
  EXPECT_EQ(send_message(a, WM_USER + 1, 1, 0, 20000ms).value(), 2);
  ::close(stalled);
  EXPECT_TRUE(post_message(b, WM_USER + 2, 0, 0));
  loop.join();
  // Neither window was destroyed explicitly; the quit message ended the loop, and the end of the
  // thread took both.
  EXPECT_FALSE(is_window(a));
  EXPECT_FALSE(is_window(b));
}

// A sender keeps its connection to a window between sends; a send that timed
// out leaves no late reply behind for the next one, a window that destroys
// itself in a send's procedure answers it and is gone for the next, and a
// sender that does not ask to keep its connection (one frame, one reply) is
// answered with the plain reply and the connection closed.
TEST(MessageWindow, KeptConnectionsStayInStepWithTheirWindow) {
  const std::string cls = unique("TestKept");
  register_window_class(cls, [](WindowHandle h, std::uint32_t m, std::uint64_t w, std::int64_t l) -> std::int64_t {
    // Longer than the 50 ms limit used below, so the sender has given up before this answer
    // exists.
    if (m == WM_USER + 3) std::this_thread::sleep_for(400ms);
    // There is no return here: WM_DESTROY goes on to the default procedure as well.
    if (m == WM_DESTROY) post_quit_message(0);
    if (m == WM_USER + 1 || m == WM_USER + 3) return static_cast<std::int64_t>(w) + 1;
    return default_window_proc(h, m, w, l);
  });
  std::promise<WindowHandle> made;
  auto future = made.get_future();
  std::thread loop([&] {
    auto w = create_window(cls, "kept");
    made.set_value(w ? *w : 0);
    Msg msg;
    while (get_message(msg) > 0) dispatch_message(msg);
  });
  const WindowHandle window = future.get();
  ASSERT_NE(window, 0u);
  // Each send expects a different answer, 1 to 5, so a reply that slipped by one send would show.
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(send_message(window, WM_USER + 1, i, 0).value(), static_cast<std::int64_t>(i) + 1);
  EXPECT_EQ(send_message(window, WM_USER + 3, 10, 0, 50ms).error(),
            "This operation returned because the timeout period expired.");
  // The abandoned send still produces 11 after its sleep. Getting 21 here proves that the late
  // reply was not taken for this send's answer.
  EXPECT_EQ(send_message(window, WM_USER + 1, 20, 0).value(), 21);

  // One frame and one reply, as a program that does not keep connections speaks.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (*runtime_dir() / "windows" / fmt::format("{:08x}.sock", window)).string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  unsigned char frame[32] = {0x56, 0x57, 0x4D, 0x31, 2, 0, 0, 0};
  for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<unsigned char>(window >> (8 * i));
  // WM_USER + 1 is 1025, or 0x0401, so byte 12 holds 0x01 and byte 13 holds 0x04.
  frame[12] = static_cast<unsigned char>((WM_USER + 1) & 0xFF);
  frame[13] = static_cast<unsigned char>((WM_USER + 1) >> 8);
  // The low byte of wparam; the procedure adds one, giving the 42 checked in the reply.
  frame[16] = 41;
  ASSERT_EQ(::send(fd, frame, sizeof frame, MSG_NOSIGNAL), 32);
  // One byte larger than a reply, so after 16 bytes the loop reads again and finishes when the
  // window's side closes the connection. Extra bytes would make the count 17.
  unsigned char reply[17] = {};
  std::size_t got = 0;
  for (ssize_t n; got < sizeof reply && (n = ::recv(fd, reply + got, sizeof reply - got, 0)) > 0;) got += static_cast<std::size_t>(n);
  ::close(fd);
  EXPECT_EQ(got, 16u);  // the reply, then the end of the connection
  EXPECT_EQ(std::vector<unsigned char>(reply, reply + 4), (std::vector<unsigned char>{0x56, 0x57, 0x52, 0x31}));
  EXPECT_EQ(reply[8], 42);

  // The default procedure destroys the window during this very send, yet the sender must still
  // receive the 0 and not an error.
  EXPECT_EQ(send_message(window, WM_CLOSE, 0, 0).value(), 0);
  loop.join();
  EXPECT_FALSE(is_window(window));
  EXPECT_EQ(send_message(window, WM_USER + 1, 1, 0).error(), "Invalid window handle.");
  EXPECT_EQ(post_message(window, WM_USER + 1, 1, 0).error(), "Invalid window handle.");
}

TEST(NamedSemaphore, CountOfOneAcrossHandles) {
  const std::string name = unique("Local\\TestSem");
  auto a = NamedSemaphore::create_or_open(name);
  auto b = NamedSemaphore::create_or_open(name);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->wait(10ms), NamedSemaphore::Wait::acquired);
  // Holding the semaphore gives a handle no second turn: the count is already 0, so the wait fails
  // even on the handle that took it.
  EXPECT_EQ(a->wait(0ms), NamedSemaphore::Wait::timed_out);
  EXPECT_EQ(b->wait(20ms), NamedSemaphore::Wait::timed_out);
  // `b` holds nothing at this point, so its release is refused and `a` keeps its hold; the release
  // by `a` then succeeds.
  EXPECT_EQ(b->release().error(), "Too many posts were made to a semaphore.");
  EXPECT_TRUE(a->release());
  EXPECT_EQ(b->wait(10ms), NamedSemaphore::Wait::acquired);
  // Closing a handle that still holds the semaphore gives the count back, which lets `a` acquire
  // it next.
  b->close();
  EXPECT_EQ(a->wait(10ms), NamedSemaphore::Wait::acquired);
}

// The peer process of the next test: a window and a held semaphore; every
// message it gets goes to the journal named by VORNW_PEER_JOURNAL.
TEST(MessageWindowPeer, Serve) {
  const char* journal = std::getenv("VORNW_PEER_JOURNAL");
  // In an ordinary run the variable is unset and this test skips; otherwise it would sit in its
  // message loop with nobody to end it.
  if (!journal) GTEST_SKIP() << "runs only as the peer of CrossProcess";
  std::ofstream out(journal, std::ios::app);
  register_window_class("PeerClass", [&](WindowHandle, std::uint32_t m, std::uint64_t, std::int64_t l) -> std::int64_t {
    if (m == WM_COPYDATA) {
      auto* cds = reinterpret_cast<const CopyDataStruct*>(l);
      // `std::endl` flushes every entry, so the other process can read it at once and nothing is
      // lost when this one is killed.
      out << "copydata " << cds->dw_data << " " << cds->cb_data << std::endl;
      return 1;
    }
    out << "message " << m << std::endl;
    return 0;
  });
  auto sem = NamedSemaphore::create_or_open(std::getenv("VORNW_PEER_SEMAPHORE"));
  // Taken before the window is created, so whoever finds the window can rely on the semaphore
  // being held.
  ASSERT_EQ(sem->wait(10ms), NamedSemaphore::Wait::acquired);
  auto w = create_window("PeerClass", std::getenv("VORNW_PEER_TITLE"));
  ASSERT_TRUE(w);
  // Written before the loop starts, which puts "ready" ahead of the entries for messages from the
  // other process.
  out << "ready" << std::endl;
  Msg msg;
  while (get_message(msg) > 0) dispatch_message(msg);
}

TEST(MessageWindow, CrossProcessFindSendPostAndDeath) {
  vornw::platform::testing::TempDir dir;
  const auto journal = dir.path() / "peer.jsonl";
  const std::string title = unique("Vorn.Peer.Title.");
  const std::string sem_name = unique("Local\\PeerSem");
  ProcessOptions options;
  // The link leads to the running test binary, which is started again with a filter that selects
  // just the peer test.
  options.program = std::filesystem::read_symlink("/proc/self/exe");
  options.args = {"--gtest_filter=MessageWindowPeer.Serve"};
  options.env = {{"VORNW_PEER_JOURNAL", journal.string()}, {"VORNW_PEER_TITLE", title},
                 {"VORNW_PEER_SEMAPHORE", sem_name}};
  options.capture_output = false;
  auto peer = start_process(options);
  ASSERT_TRUE(peer);
  std::string upper = title;
  // The cast to unsigned char matters because `toupper` is undefined for negative values other
  // than EOF. Searching by the uppercase title also checks that titles match without regard to
  // case across processes.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::optional<WindowHandle> window;
  // Gives the peer up to about 5 seconds, 500 tries 10 ms apart, to start and create its window.
  for (int i = 0; i < 500 && !window; ++i) {
    window = find_window(std::nullopt, upper);
    if (!window) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(window);
  auto sem = NamedSemaphore::create_or_open(sem_name);
  // Times out because the peer took the single count before its window appeared.
  EXPECT_EQ(sem->wait(10ms), NamedSemaphore::Wait::timed_out);

  const std::vector<std::uint8_t> bytes(1312, 7);
  EXPECT_EQ(send_copy_data(*window, 0, 10025, bytes, 5000ms).value(), 1);
  EXPECT_TRUE(post_message(*window, 5029, 0, 0));
  std::string text;
  // A post returns before the procedure has run, so the journal is polled for up to about 2
  // seconds.
  for (int i = 0; i < 400; ++i) {
    text = vornw::testing::slurp(journal);
    if (text.find("message 5029") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(text, "ready\ncopydata 10025 1312\nmessage 5029\n");

  ::kill((*peer)->pid(), SIGKILL);
  (*peer)->wait();
  // SIGKILL leaves the peer no chance to clean up. Its window must count as gone all the same, and
  // the wait before this makes sure the process has ended.
  EXPECT_FALSE(is_window(*window));
  EXPECT_EQ(find_window(std::nullopt, title), std::nullopt);
  EXPECT_EQ(send_message(*window, WM_USER, 0, 0).error(), "Invalid window handle.");
  // The death of the holder frees the semaphore, so the wait that timed out earlier now succeeds.
  EXPECT_EQ(sem->wait(10ms), NamedSemaphore::Wait::acquired);
}
