// The launcher, after the shape of Lua's own lua.c: create the state, run one
// protected entry under a message handler, report, map the outcome to a status.
#include "launcher.hpp"

#include <climits>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#ifndef _WIN32
#include <sys/time.h>
#include <unistd.h>
#endif

#include "bundle.hpp"
#include "startup_arena.hpp"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace orvek {
namespace {

// The loader chunk (launcher/loader.lua) is the bundle entry of this name, compiled
// at build time like the modules (parsing it cost about 2% of a start-up); it is
// kept out of the table of modules that `require` finds. It installs the bundle
// searcher and then runs the main module or, for the test harness, each given Lua
// file in turn. A Lua module of the bundle is its number there: `load_entry`
// compiles its bytes straight from the executable, so a start-up makes no string of
// the modules it does not load.
constexpr char kLoaderEntry[] = "launcher/loader";

const BundleSource *loader_entry() {
  for (std::size_t i = 0; i < kBundleSourceCount; ++i) {
    if (std::strcmp(kBundleSources[i].name, kLoaderEntry) == 0) return &kBundleSources[i];
  }
  return nullptr;
}

lua_State *globalL = nullptr;

// Set once the interrupt hook has run; read by the watchdog below.
volatile std::sig_atomic_t interrupt_delivered = 0;

#ifndef _WIN32
// Code compiled by the JIT never calls hooks, so a tight compiled loop would ignore
// Ctrl+C for ever. If the hook has not run shortly after the interrupt, the watchdog
// ends the process the way the error would have: the message and status 1.
constexpr long kWatchdogMicroseconds = 300000;

// What the program printed before the interrupt may still sit in the output buffer
// (standard output to a file or a pipe), which the error path's exit would have
// written; so it is written here too. A stream that blocks (a full pipe) must not
// hold the process: the flush gets the same time again, with the alarm let through,
// and the alarm then ends the process without it.
volatile std::sig_atomic_t watchdog_flushing = 0;

void arm_watchdog();

void watchdog(int /*sig*/) {
  if (interrupt_delivered) return;
  if (!watchdog_flushing) {
    watchdog_flushing = 1;
    arm_watchdog();
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
    std::fflush(stdout);
  }
  static const char message[] = "interrupted!\n";
  ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  _exit(1);
}

void arm_watchdog() {
  std::signal(SIGALRM, watchdog);
  itimerval timer{};
  timer.it_value.tv_usec = kWatchdogMicroseconds;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

void disarm_watchdog() {
  itimerval timer{};
  setitimer(ITIMER_REAL, &timer, nullptr);
}
#else
void arm_watchdog() {}
void disarm_watchdog() {}
#endif

// The allocator a closing state frees with: the process ends right after, and the
// system takes its memory back at once, so giving every object back one by one
// would only cost time. Closing still runs every finaliser, which may allocate.
lua_Alloc closing_allocator = nullptr;
void *closing_allocator_data = nullptr;

// Once the finalisers have run, closing walks every object and string of the state
// to free it (about a sixteenth of a short run). A table made just before closing
// and held by the registry is freed only by that walk, and among the first objects
// it reaches (the walk starts at the newest); when it is freed, nothing is left to
// run, and closing is left right there.
const void *closing_sentinel = nullptr;
std::jmp_buf closing_done;

void *allocate_without_freeing(void * /*ud*/, void *ptr, std::size_t osize, std::size_t nsize) {
  if (nsize == 0) {
    if (ptr != nullptr && ptr == closing_sentinel) std::longjmp(closing_done, 1);
    return nullptr;
  }
  return closing_allocator(closing_allocator_data, ptr, osize, nsize);
}

// Made under lua_cpcall: a state out of memory simply closes the long way.
int make_closing_sentinel(lua_State *L) {
  lua_createtable(L, 0, 0);
  const void *table = lua_topointer(L, -1);
  luaL_ref(L, LUA_REGISTRYINDEX);
  closing_sentinel = table;
  return 0;
}

struct StateCloser {
  void operator()(lua_State *L) const {
    closing_sentinel = nullptr;
    if (lua_cpcall(L, make_closing_sentinel, nullptr) != 0) {
      closing_sentinel = nullptr;
      lua_pop(L, 1);
    }
    closing_allocator = lua_getallocf(L, &closing_allocator_data);
    lua_setallocf(L, allocate_without_freeing, nullptr);
    // Only C frames of the VM lie between here and the allocator.
    if (setjmp(closing_done) == 0) lua_close(L);
    closing_sentinel = nullptr;
  }
};
using StatePtr = std::unique_ptr<lua_State, StateCloser>;

// Runs at the next VM event after an interrupt; raising here is safe because it
// happens on the VM's own thread.
void lstop(lua_State *L, lua_Debug * /*ar*/) {
  interrupt_delivered = 1;
  disarm_watchdog();
  lua_sethook(L, nullptr, 0, 0);
  luaL_error(L, "interrupted!");
}

// The signal handler only resets itself and asks the VM to stop at its next event.
void laction(int sig) {
  std::signal(sig, SIG_DFL);
  lua_sethook(globalL, lstop, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
  arm_watchdog();
}

int msghandler(lua_State *L) {
  const char *msg = lua_tostring(L, 1);
  if (msg == nullptr) {
    // A table (or other value) with a __tostring that yields text is reported as
    // that text alone, without a traceback.
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = lua_pushfstring(L, "(error object is a %s value)", lua_typename(L, lua_type(L, 1)));
  }
  // debug.traceback is looked up now, so a program that replaces it changes this report.
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    lua_pushstring(L, msg);
    return 1;
  }
  lua_getfield(L, -1, "traceback");  // debug, traceback
  if (!lua_isfunction(L, -1)) {
    lua_pop(L, 2);
    lua_pushstring(L, msg);
    return 1;
  }
  lua_pushstring(L, msg);
  lua_pushinteger(L, 2);  // skip the handler itself
  lua_call(L, 2, 1);      // debug, report
  return 1;
}

void push_arg_table(lua_State *L, int argc, char **argv) {
  lua_createtable(L, argc, 0);
  for (int i = 0; i < argc; ++i) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i);
  }
  lua_setfield(L, LUA_GLOBALSINDEX, "arg");
}

// load_entry(number, name) -> the compiled module, or nil and the compiler's message.
int load_entry(lua_State *L) {
  lua_Integer i = luaL_checkinteger(L, 1);
  const char *name = luaL_checkstring(L, 2);
  if (i < 1 || static_cast<std::size_t>(i) > kBundleSourceCount) {
    return luaL_argerror(L, 1, "no such bundle entry");
  }
  const BundleSource &source = kBundleSources[i - 1];
  if (luaL_loadbuffer(L, source.bytes, source.size, name) != 0) {
    lua_pushnil(L);
    lua_insert(L, -2);  // nil, message
    return 2;
  }
  return 1;
}

void push_bundle(lua_State *L) {
  lua_pushcclosure(L, load_entry, 0);
  lua_createtable(L, 0, static_cast<int>(kBundleSourceCount + kBundleNativeCount));
  for (std::size_t i = 0; i < kBundleSourceCount; ++i) {
    if (std::strcmp(kBundleSources[i].name, kLoaderEntry) == 0) continue;
    lua_pushinteger(L, static_cast<lua_Integer>(i + 1));
    lua_setfield(L, -2, kBundleSources[i].name);
  }
  for (std::size_t i = 0; i < kBundleNativeCount; ++i) {
    lua_pushcclosure(L, kBundleNatives[i].open, 0);
    lua_setfield(L, -2, kBundleNatives[i].name);
  }
}

// Output the C library could not write out (a full disk, a closed stream). A tool
// that flushed standard output itself ignored such a failure; the stream keeps
// its error mark.
bool standard_output_lost() {
  return std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
}

void report_lost_output() {
  std::fputs("Could not write to standard output: part of the output is lost\n", stderr);
  std::fflush(stderr);
}

// os.exit (which programs see as `exit` and `quit`), except that an exit reporting
// success first makes sure the output went out: a run whose output was lost ends
// with status 1. The VM's own os.exit is the upvalue.
int exit_checking_output(lua_State *L) {
  bool success = lua_isnoneornil(L, 1) || (lua_isboolean(L, 1) && lua_toboolean(L, 1)) ||
                 (lua_type(L, 1) == LUA_TNUMBER && lua_tonumber(L, 1) == 0);
  if (success && standard_output_lost()) {
    report_lost_output();
    lua_settop(L, 0);
    lua_pushinteger(L, 1);
  } else if (lua_type(L, 1) == LUA_TNUMBER) {
    // The parent sees the status's low eight bits, and a number past the range
    // of int converts to anything: a status other than 0 that would read as
    // success (256, 1e12, 0.5) is 1 instead.
    lua_Number wanted = lua_tonumber(L, 1);
    bool fits =
        wanted >= static_cast<lua_Number>(INT_MIN) && wanted <= static_cast<lua_Number>(INT_MAX);
    int status = fits ? static_cast<int>(wanted) : 1;
    if (wanted != 0 && (status & 0xFF) == 0) status = 1;
    lua_pushinteger(L, status);
    lua_replace(L, 1);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 0);
  return 0;
}

void install_exit(lua_State *L) {
  lua_getglobal(L, "os");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_getfield(L, -1, "exit");
  lua_pushcclosure(L, exit_checking_output, 1);
  lua_setfield(L, -2, "exit");
  lua_pop(L, 1);
}

}  // namespace

// What start-up allocates fits in this with room to spare.
constexpr std::size_t kStartupArenaBytes = std::size_t{2} << 20;

int launch(int argc, char **argv, LaunchMode mode) {
  // Both outlive the state, which allocates from them until it is closed.
  ArenaBlock block(kStartupArenaBytes);
  StartupArena arena(block.data(), block.size());
  StatePtr state(luaL_newstate());
  if (!state) {
    std::fprintf(stderr, "%s: cannot create the Lua state: not enough memory\n", argv[0]);
    return 1;
  }
  lua_State *L = state.get();
  if (block.data() != nullptr) {
    void *ud = nullptr;
    lua_Alloc vm_allocator = lua_getallocf(L, &ud);
    arena.set_fallback(vm_allocator, ud);
    lua_setallocf(L, StartupArena::allocate, &arena);
  }
  luaL_openlibs(L);
  install_exit(L);
  push_arg_table(L, argc, argv);

  const BundleSource *loader = loader_entry();
  if (loader == nullptr) {
    std::fprintf(stderr, "%s: the module bundle holds no loader chunk\n", argv[0]);
    return 1;
  }
  if (luaL_loadbuffer(L, loader->bytes, loader->size, "orvek") != 0) {
    std::fprintf(stderr, "luaL_loadbuffer: %s\n", lua_tostring(L, -1));
    return 1;
  }
  push_bundle(L);  // loader, load_entry, bundle
  int nargs = 2;
  if (mode == LaunchMode::LuaFiles) {
    lua_pushboolean(L, 1);  // loader, load_entry, bundle, run_files
    nargs = 3;
  }

  int base = lua_gettop(L) - nargs;  // index of the loader chunk
  lua_pushcclosure(L, msghandler, 0);
  lua_insert(L, base);  // msghandler, loader, args...
  globalL = L;
  std::signal(SIGINT, laction);
  int status = lua_pcall(L, nargs, LUA_MULTRET, base);
  std::signal(SIGINT, SIG_DFL);
  disarm_watchdog();
  lua_remove(L, base);  // the handler; on failure the error value is left alone

  if (status == 0) {
    if (!standard_output_lost()) return 0;
    report_lost_output();
    return 1;
  }
  if (const char *msg = lua_tostring(L, -1)) std::fprintf(stderr, "%s\n", msg);
  return 1;
}

}  // namespace orvek
