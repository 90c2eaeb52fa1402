// The mouse wheel and the drop-down lists: a list changes by the wheel only
// while it has the focus, so a wheel spun over the window cannot change a
// setting that "Apply Settings on Connect" would then program.

#include "Clock.h"
#include "ScriptedComms.h"
#include "UiTestSupport.h"

#include <QComboBox>

#include <gtest/gtest.h>

namespace {

TEST(ListWheel, TurnsOnlyTheListThatHasTheFocus) {
  TScriptedPlatform platform;
  TSystemClock clock;
  TfmMain fm(platform, clock);
  ASSERT_TRUE(UiTest::ShowAndWait(fm));
  fm.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&fm));
  for (QComboBox* list : {fm.cbPort, fm.cbMode, fm.cbPCspeed, fm.cbPBXspeed, fm.cbPBXparity, fm.cbASCIIBin}) {
    SCOPED_TRACE(list->objectName().toStdString());
    list->setCurrentIndex(1);
    fm.cbSet->setFocus();  // somewhere else: the pointer merely passes over the list
    UiTest::WheelAt(fm, list, 1);
    EXPECT_EQ(list->currentIndex(), 1);
    EXPECT_FALSE(list->hasFocus()) << "the wheel gave the list the focus";

    list->setFocus();
    UiTest::WheelAt(fm, list, -1);
    EXPECT_EQ(list->currentIndex(), 0) << "a focused list follows the wheel";
  }
}

}  // namespace
