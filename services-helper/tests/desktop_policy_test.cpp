// The polkit action installed with the program is the one the helper asks for, and asks the user's own
// password every time.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop_commands.h"

namespace morvel::services {
namespace {

TEST(DesktopPolicy, TheInstalledActionIsTheHelpersAndAsksTheUsersOwnPassword) {
  std::ifstream file(MORVEL_UNLOCK_POLICY);
  ASSERT_TRUE(file) << MORVEL_UNLOCK_POLICY;
  std::stringstream read;
  read << file.rdbuf();
  const std::string policy = read.str();
  EXPECT_NE(policy.find("<action id=\"" + std::string(kUnlockAction) + "\">"), std::string::npos);
  for (const char* setting : {"allow_any", "allow_inactive", "allow_active"}) {
    SCOPED_TRACE(setting);
    EXPECT_NE(policy.find("<" + std::string(setting) + ">auth_self</" + setting + ">"), std::string::npos);
  }
  EXPECT_EQ(policy.find("yes<"), std::string::npos) << "no setting lets the unlock pass unasked";
}

}  // namespace
}  // namespace morvel::services
