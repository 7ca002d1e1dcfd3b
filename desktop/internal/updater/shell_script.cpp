/*
 * Builds the text of a shell script that replaces an installed program once its process has ended.
 * ShellUpdateScript checks the package type, refuses texts that hold line breaks or NULs, quotes
 * each string for the shell and hands the results to FillTemplate together with kTemplate.
 * PackageType gives the type in the lower-case form that this check and the script's own case
 * statement compare. When the script runs, it polls the pid, applies the package by type, and
 * reaches relaunch both after success and through fail.
 */
#include "internal/updater/shell_script.h"

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/updater/script_template.h"

namespace velmora::updater {
namespace {

// The placeholders stand without quotes because QuoteShell supplies them. ERR carries a failure
// text out of the apply functions, and in apply_tarball it also decides whether to roll back; the
// loop reads from a redirected file, not a pipe, so ERR is set in the same shell. An entry joins
// "done" after its old file is aside but before the new one moves in, so a failed move in is
// rolled back too. Rollback restores an entry with a copy in "previous"; one without is deleted
// only if it has left the unpacked folder, meaning it was newly added.
constexpr std::string_view kTemplate = R"SH(#!/bin/sh
# Velmora staged update: waits for the program to exit, applies the package
# and starts the program again. Every step is logged.
PID={{PID}}
PACKAGE={{PACKAGE}}
PACKAGE_TYPE={{TYPE}}
EXECUTABLE={{EXE}}
INSTALL_DIR={{INSTALL_DIR}}
LOG={{LOG}}
VERSION={{VERSION}}
ERR=

log() {
  printf '[%s] %s\n' "$(date '+%Y-%m-%dT%H:%M:%S')" "$1" >>"$LOG"
}

# True while the process lives; a process that ended but was not reaped yet counts as gone.
running() {
  kill -0 "$1" 2>/dev/null || return 1
  if [ -r "/proc/$1/stat" ]; then
    state=$(sed -e 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
    [ "$state" != Z ] || return 1
  fi
  return 0
}

relaunch() {
  if [ -x "$EXECUTABLE" ]; then
    (cd "${HOME:-/}" 2>/dev/null || cd /; exec "$EXECUTABLE" </dev/null >/dev/null 2>&1) &
    log "Application launched: $EXECUTABLE"
  fi
}

fail() {
  log "Updater failed: $1"
  relaunch
  exit 1
}

# The new AppImage is copied beside the old one and renamed over it.
apply_appimage() {
  staged="$EXECUTABLE.update-$$"
  if ! cp "$PACKAGE" "$staged" 2>>"$LOG" || ! chmod 0755 "$staged"; then
    rm -f "$staged"
    ERR="copy $PACKAGE to $staged failed"
    return 1
  fi
  if ! mv -f "$staged" "$EXECUTABLE" 2>>"$LOG"; then
    rm -f "$staged"
    ERR="replace $EXECUTABLE failed"
    return 1
  fi
  return 0
}

# The tarball is unpacked into a work folder inside the install folder (so
# every move is a rename on one file system). Only the archive's own entries
# are replaced: each installed file the archive also holds is moved aside,
# the new one moved in, and every moved file put back when a step fails.
# Other files in the install folder are left as they are.
apply_tarball() {
  name=$(basename "$EXECUTABLE")
  work=$(mktemp -d "$INSTALL_DIR/.velmora-update.XXXXXX" 2>>"$LOG") || {
    ERR="create work folder in $INSTALL_DIR failed"
    return 1
  }
  mkdir "$work/unpacked" "$work/previous"
  if ! tar -xzf "$PACKAGE" -C "$work/unpacked" 2>>"$LOG"; then
    rm -rf "$work"
    ERR="unpack $PACKAGE failed"
    return 1
  fi
  root="$work/unpacked"
  # An archive of one top folder holds the program inside that folder.
  if [ ! -e "$root/$name" ] && [ "$(ls -A "$root" | wc -l)" -eq 1 ]; then
    only=$(ls -A "$root")
    [ ! -d "$root/$only" ] || root="$root/$only"
  fi
  if [ ! -f "$root/$name" ] || [ ! -x "$root/$name" ]; then
    rm -rf "$work"
    ERR="package does not contain the program $name"
    return 1
  fi
  nl='
'
  if [ -n "$(cd "$root" && find . -name "*$nl*" | head -n 1)" ]; then
    rm -rf "$work"
    ERR="package holds a file name with a line break"
    return 1
  fi
  (cd "$root" && find . ! -type d | sed -e 's|^\./||') >"$work/entries"
  log "Replacing the package's $(wc -l <"$work/entries" | tr -d ' ') files in $INSTALL_DIR; other files there are kept."
  : >"$work/done"
  while IFS= read -r rel; do
    target="$INSTALL_DIR/$rel"
    if [ -e "$target" ] || [ -L "$target" ]; then
      mkdir -p "$(dirname "$work/previous/$rel")" && mv "$target" "$work/previous/$rel" 2>>"$LOG" || {
        ERR="move $target aside failed"
        break
      }
    fi
    printf '%s\n' "$rel" >>"$work/done"
    mkdir -p "$(dirname "$target")" 2>>"$LOG" && mv "$root/$rel" "$target" 2>>"$LOG" || {
      ERR="move the new $rel into $INSTALL_DIR failed"
      break
    }
  done <"$work/entries"
  if [ -n "$ERR" ]; then
    while IFS= read -r rel; do
      target="$INSTALL_DIR/$rel"
      if [ -e "$work/previous/$rel" ] || [ -L "$work/previous/$rel" ]; then
        rm -rf "$target"
        mv "$work/previous/$rel" "$target" 2>>"$LOG"
      elif [ ! -e "$root/$rel" ]; then
        rm -f "$target"
      fi
    done <"$work/done"
    rm -rf "$work"
    return 1
  fi
  rm -rf "$work"
  return 0
}

log "Updater helper started."
log "Waiting for Velmora process to exit."
while running "$PID"; do
  sleep 0.8
done

log "Applying package $PACKAGE ($PACKAGE_TYPE)."
case "$PACKAGE_TYPE" in
  .appimage) apply_appimage || fail "$ERR" ;;
  .tar.gz|.tgz) apply_tarball || fail "$ERR" ;;
  *) fail "unsupported package type $PACKAGE_TYPE" ;;
esac
log "Package install completed."
log "Updater completed successfully."
relaunch
exit 0
)SH";

// A shell string cannot hold a NUL, and a line break in a path would split the script's one-line
// log entries. The argument what only names the offending text in the error message.
base::Error CheckScriptText(std::string_view what, std::string_view text) {
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos ||
      text.find('\0') != std::string_view::npos) {
    return base::Error::New(std::string(what) + " holds a line break or a NUL and cannot be passed to the updater: " +
                            base::Quote(text));
  }
  // A default-constructed Error tests false, which the caller's "if (auto err = ...)" takes as
  // success.
  return base::Error();
}

}  // namespace

// Between single quotes the shell takes each character literally up to the next single quote. A
// quote in the text therefore closes the string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'. Empty text becomes '', which is still one word.
std::string QuoteShell(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string PackageType(std::string_view packagePath) {
  // Taking the base name first keeps a dot in a folder name from being read as the start of a
  // type.
  std::string name = base::ToLower(base::BaseName(packagePath));
  // Tested before the last-dot rule, which would cut "app.TAR.GZ" down to ".gz", a type
  // ShellUpdateScript refuses.
  if (base::HasSuffix(name, ".tar.gz")) return ".tar.gz";
  auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

base::Result<std::string> ShellUpdateScript(const ShellScriptInput& in) {
  // The comparison is exact, so the type must already be lower-case, as PackageType returns it.
  // These three types match the patterns in the script's case statement; a new type needs a branch
  // there as well.
  if (in.packageType != ".appimage" && in.packageType != ".tar.gz" && in.packageType != ".tgz") {
    return base::Error::New("unsupported windows update package type " + base::Quote(in.packageType));
  }
  // The package type is left out since the check above has limited it to three fixed words, and
  // the pid is a number. The entries point into the input, so no text is copied.
  const std::pair<const char*, const std::string*> texts[] = {
      {"package path", &in.packagePath},   {"executable path", &in.executablePath}, {"install folder", &in.installDir},
      {"updater log path", &in.logPath},   {"update version", &in.version},
  };
  for (const auto& [what, text] : texts) {
    if (auto err = CheckScriptText(what, *text)) return err;
  }
  // The pid goes in unquoted because std::to_string gives only digits and perhaps a minus sign.
  // The other values pass through QuoteShell, and the keys have to match the names between the
  // double braces in kTemplate.
  return FillTemplate(kTemplate, {{"PID", std::to_string(in.pid)},
                                  {"PACKAGE", QuoteShell(in.packagePath)},
                                  {"TYPE", QuoteShell(in.packageType)},
                                  {"EXE", QuoteShell(in.executablePath)},
                                  {"INSTALL_DIR", QuoteShell(in.installDir)},
                                  {"LOG", QuoteShell(in.logPath)},
                                  {"VERSION", QuoteShell(in.version)}});
}

}  // namespace velmora::updater
