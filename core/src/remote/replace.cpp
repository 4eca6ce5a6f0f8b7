/*
 * Joins the guard, the write and the follow-up into one shell script whose standard input is the
 * new contents, and turns an end that leaves the outcome unknown into CoreError invalid.
 */
#include "remote/replace.hpp"

#include "base/error.hpp"
#include "remote/script.hpp"
#include "util/format.hpp"

namespace kavrin::remote {

Task<StepResult> replace_file(SshSession& s, Replacement rp, StepOptions o) {
  Script sc;
  sc.bind("P", rp.path).bind("MAKE_DIR", rp.make_dir ? "1" : "0").bind("NEW_MODE", rp.new_mode);
  if (!rp.before.empty()) sc.body(rp.before);
  // P is resolved first, so the temporary file and the rename land in the real file's folder. A
  // failed chown stops only root. The last `T=` leaves the EXIT trap nothing to remove once mv has
  // succeeded.
  sc.body(R"SH(if [ -L "$P" ]; then P=$(readlink -f -- "$P") || exit 1; fi
D=${P%/*}
[ -n "$D" ] || D=/
if [ "$MAKE_DIR" = 1 ]; then mkdir -p -- "$D" || exit 1; fi
T=$(mktemp "$D/.kavrin-new.XXXXXX") || exit 1
trap 'rm -f -- "$T"' EXIT
if [ -e "$P" ]; then
  chmod --reference="$P" -- "$T" || exit 1
  chown --reference="$P" -- "$T" 2>/dev/null || [ "$(id -u)" != 0 ] || exit 1
else
  chmod "$NEW_MODE" -- "$T" || exit 1
fi
cat > "$T" || exit 1
mv -f -- "$T" "$P" || exit 1
T=)SH");
  if (!rp.then.empty()) sc.body(rp.then);
  o.input = std::move(rp.contents);
  std::string maybe = format("{} may or may not have been replaced; read it again to see which.", rp.path);
  std::optional<StepResult> r;
  try {
    std::string text = sc.text();  // gcc12-coro: named arguments
    r = co_await run_step(s, std::move(text), std::move(o));
  } catch (const CoreError& e) {
    // Cancellation keeps its kind; an ssh error may have come before or after the rename.
    if (e.kind() != ErrorKind::Ssh) throw;
    throw CoreError::invalid(format("{}: {} {}", rp.failure_prefix, e.message(), maybe));
  }
  if (!r->out.ended_known)
    throw CoreError::invalid(
        format("{}: the connection ended before the server said how the write ended. {}", rp.failure_prefix, maybe));
  co_return *r;
}

}  // namespace kavrin::remote
