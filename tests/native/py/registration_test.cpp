// The registration checks on small tables: each mistake names its key, a sound table passes.
#include "py/registration.h"

#include <gtest/gtest.h>

namespace zolk::py {
namespace {

// Empty types that exist only to give the cases distinct typeid values.
struct Widget {};
struct Gadget {};

TEST(RegistrationTest, EachMistakeFailsNamingItsKey) {
  const DeclaredClass widget{"ZOLKWidget", &typeid(Widget)};
  const DeclaredClass gadget{"ZOLKGadget", &typeid(Gadget)};
  // Declared under its own key but never placed; the first case shows that such an entry raises no
  // fault.
  const DeclaredClass variant{"ZOLKWidget_Small", nullptr, false};
  struct Case {
    std::vector<DeclaredClass> declared;
    std::vector<std::string_view> placed;
    std::optional<std::string> fault;
  };
  // Each case gives the declared classes, the keys placed in modules, and the expected fault text,
  // where nullopt means the table passes.
  const Case cases[] = {
      {{widget, gadget, variant}, {"ZOLKWidget", "ZOLKGadget"}, std::nullopt},
      {{widget}, {"ZOLKWidgte"}, "zolk: no class is declared under the key 'ZOLKWidgte'"},
      {{widget, {"ZOLKWidget2", &typeid(Widget)}},
       {"ZOLKWidget", "ZOLKWidget2"},
       "zolk: the key 'ZOLKWidget2' binds the C++ type already bound under 'ZOLKWidget'"},
      {{widget, gadget}, {"ZOLKWidget"}, "zolk: the class declared under the key 'ZOLKGadget' is placed in no module"},
  };
  for (const Case& c : cases) EXPECT_EQ(registration_fault(c.declared, c.placed), c.fault);
}

}  // namespace
}  // namespace zolk::py
