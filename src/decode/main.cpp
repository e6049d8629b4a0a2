// satcon-decode: the program's entry.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "decode/decode.h"

int main(int argc, char** argv) {
  using namespace satcon;
  // A closed output shows as EPIPE on the write, which ends the run quietly.
  std::signal(SIGPIPE, SIG_IGN);
  const DecodeOptions options = parse_decode_arguments(argc, argv);
  switch (options.action) {
    case DecodeOptions::Action::help:
      std::fputs(decode_usage_text(), stdout);
      std::fputs(decode_help_text(), stdout);
      return 0;
    case DecodeOptions::Action::version: std::puts("satcon-decode " SATCON_VERSION); return 0;
    case DecodeOptions::Action::usage_error:
      std::fprintf(stderr, "satcon-decode: %s\n%s", options.error.c_str(), decode_usage_text());
      return 2;
    case DecodeOptions::Action::chart:
    case DecodeOptions::Action::pacsat_list:
    case DecodeOptions::Action::passes:
    case DecodeOptions::Action::run: break;
  }
  SystemClock clock;
  DecodeEnv env{clock};
  if (options.action == DecodeOptions::Action::chart) return print_chart(options, env);
  if (options.action == DecodeOptions::Action::pacsat_list) return print_pacsat_list(options, env);
  if (options.action == DecodeOptions::Action::passes) return print_passes(options, env);
  env.err_is_terminal = ::isatty(STDERR_FILENO) == 1;
  const bool live = !options.device.empty() || !options.kiss_tcp.empty();
  return live ? decode_live(options, env) : decode_inputs(options, env);
}
