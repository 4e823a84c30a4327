// connector/process/options.h — the two passes over the command line, the usage
// listing and the version line.
//
// Matching, the same in both passes: one leading '-' or '/' is dropped, then
// the argument matches a word when its first characters equal the word without
// regard to case ("-HOSTMODE" and "-hostModeX" both match hostMode). No word is
// the beginning of another, so an argument matches at most one word. An option
// with a value takes the next argument, whatever it looks like.
//
// The first pass runs before the log and the configuration exist: it takes
// the log directory, the configuration file and the run mode, and ends the
// process for help, usage and version. The second pass runs after the
// configuration was read, so its settings override the file; it also applies
// the mode words and fills the action list. Paths given on the command line
// are made absolute against the start-up directory, so a daemon that changes
// to "/" still finds them.
#pragma once

#include <cstddef>
#include <span>

#include "connector/process/actions.h"
#include "connector/process/startup.h"

/// How an option word is applied in the second pass.
enum OptionKind : int {
  OPTION_INT = 0, // value: the integer as read (strtol, base 10)
  OPTION_LOW16,   // value: the integer cut to its low 16 bits
  OPTION_BOOL,    // value: 1 when the integer is non-zero, else 0
  OPTION_PERM,    // value: the integer ANDed with 0x3fff
  OPTION_TEXT,    // value: a text setting
  OPTION_SPECIAL, // value: a word with its own rule (encryptTunnel...)
  OPTION_SKIP,    // value: taken by the first pass, skipped here
  OPTION_MODE,    // no value: a mode word
  OPTION_ACTION,  // no value: appends an action code
  OPTION_FLAG,    // no value: perUser, perMachine, noDaemonMode
};

struct OptionRec {
  const char *word;
  OptionKind kind;
  void (*setInt)(int value);                        // OPTION_INT .. OPTION_PERM
  void (*setText)(const char *text, size_t length); // OPTION_TEXT (length + 1)
  int actionCode;                                   // OPTION_ACTION
};

/// The second pass's 106 words in their test order.
std::span<const OptionRec> getOptionTable();
/// The table entry that arg matches (after one leading '-' or '/'), or null.
const OptionRec *matchOption(const char *arg);

/// First pass: logDir/logFile, configFile, perUser, perMachine; help, usage
/// and version print and end the process with status 0. A value word that
/// stands last is ignored.
void parseFirstPassArgs(int argc, char **argv);
/// Second pass: settings, mode words, actions. Stops once the list holds 64
/// codes. An unknown word, or a value word without its value, ends the
/// process with -1407 through the fatal path.
void parseArgs(int argc, char **argv, ActionListRec &actions);

/// Set by -transportPort: the mode words then leave the transport port alone.
int getTransportPortGiven();

/// Writes the usage listing to stderr.
void printUsage();
/// Writes the version line to stdout.
void printVersion();

/// Start values of this module (tests only).
void resetOptionStateForTests();
