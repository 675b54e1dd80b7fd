#!/usr/bin/env bash
# The application's and the extension's folders compile unchanged against the real SDK: no
# platform #if blocks and no Linux-only calls there. Linux specifics belong in platform/ (and
# ui/, zelk/, tools/). Prints each offending line; fails when there is one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
folders=(app stream frames camera sysext toolkit views cf extension base)
existing=()
for f in "${folders[@]}"; do [[ -d "$f" ]] && existing+=("$f"); done
# Platform tests in the preprocessor, and calls, flags, headers and paths that only Linux has.
pattern='#\s*(if|ifdef|ifndef|elif).*(__APPLE__|__linux__|__MACH__|TARGET_OS_|_GNU_SOURCE)'
pattern+='|\b(strerror_r|pipe2|accept4|memfd_create|epoll_[a-z_]+|signalfd|eventfd|inotify_[a-z_]+|prctl|sendfile|splice|getrandom|syscall)\s*\('
pattern+='|\b(SOCK_CLOEXEC|SOCK_NONBLOCK|MSG_NOSIGNAL|TCP_KEEPIDLE|MFD_[A-Z_]+|O_PATH|O_TMPFILE)\b'
pattern+='|#\s*include\s*<(linux/|sys/epoll|sys/inotify|sys/prctl|sys/signalfd|sys/eventfd|sys/sendfile)'
pattern+='|"/proc/|"/sys/'
if grep -rnP --include='*.cpp' --include='*.h' "$pattern" "${existing[@]}"; then
    echo "Linux-only code in application folders (above): move it behind platform/" >&2
    exit 1
fi
echo "application folders: no platform blocks, no Linux-only calls"
