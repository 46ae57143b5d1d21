#include "argparse/completions.h"

#include <gtest/gtest.h>

namespace vortan::argparse {
namespace {

// The scripts are derived from the declaration: a command added there shows
// up in every shell's script with its options and allowed values. (That the
// scripts really work is checked in the real shells by the end-to-end tests.)
TEST(Completions, FollowTheDeclaration) {
  Command root{.name = "my-tool", .version = "1", .about = "x"};
  Command deploy{.name = "deploy", .about = "Ship it: now [really]"};
  deploy.args.push_back(Arg{.id = "env",
                            .kind = Arg::Kind::Option,
                            .short_name = 'e',
                            .long_name = "env",
                            .value_name = "ENV",
                            .help = "Where it's going",
                            .possible_values = {"staging", "prod"}});
  root.subcommands.push_back(deploy);

  std::string bash = generate_completions(root, "my-tool", Shell::Bash);
  EXPECT_NE(bash.find("complete -F _my_tool"), std::string::npos);
  EXPECT_NE(bash.find("deploy|help)"), std::string::npos);
  EXPECT_NE(bash.find("-e|--env)"), std::string::npos);
  EXPECT_NE(bash.find("'staging prod'"), std::string::npos);

  std::string zsh = generate_completions(root, "my-tool", Shell::Zsh);
  EXPECT_TRUE(zsh.starts_with("#compdef my-tool\n"));
  EXPECT_NE(zsh.find("'deploy:Ship it\\: now \\[really\\]'"), std::string::npos) << zsh;
  EXPECT_NE(zsh.find("--env=[Where it'\\''s going]:ENV:(staging prod)"), std::string::npos);

  std::string fish = generate_completions(root, "my-tool", Shell::Fish);
  EXPECT_NE(fish.find("-f -a 'deploy' -d 'Ship it: now [really]'"), std::string::npos) << fish;
  EXPECT_NE(fish.find("-s e -l env -r -f -a 'staging prod' -d 'Where it\\'s going'"),
            std::string::npos);
}

}  // namespace
}  // namespace vortan::argparse
