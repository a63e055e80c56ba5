// Linked into the static executable only: what would otherwise come along
// from the archives and never run.

#include <cstdio>
#include <cstdlib>
#include <exception>

// libstdc++'s default terminate handler demangles the exception's type name,
// and the demangler is 47 KB. This one says the same without the type's name.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
  static bool once = false;  // a throwing what() comes back here
  if (!once) {
    once = true;
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "terminate called after throwing an exception\n  what():  %s\n", x.what());
      } catch (...) {
        std::fputs("terminate called after throwing an exception\n", stderr);
      }
    } else {
      std::fputs("terminate called without an active exception\n", stderr);
    }
  }
  std::abort();
}
}  // namespace __gnu_cxx

// sodium_init() chooses the fastest code this CPU has for each primitive it
// knows, which links every variant of every one of them. The service uses
// Argon2id, BLAKE2b and the random bytes (their choices still run); these three
// primitives it never calls, and their choosing would bring about 130 KB. Were
// one of them ever called, its object would come in with its own definition of
// the function below and the link would fail, so this cannot go wrong quietly.
extern "C" {
int _crypto_onetimeauth_poly1305_pick_best_implementation(void) { return 0; }
int _crypto_scalarmult_curve25519_pick_best_implementation(void) { return 0; }
int _crypto_stream_salsa20_pick_best_implementation(void) { return 0; }
}
