#include "ViewerFixture.h"

TEST_F(ViewerFixture, EmptyCommandLineGivesNewDocument)
{
    EXPECT_EQ(title(), "XML Viewer");
}
