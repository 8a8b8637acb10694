// The image picker's request; the chooser itself is driven in the window tests.
#include <gtest/gtest.h>

#include "app/commands/system.hpp"
#include "cmd_session.hpp"

namespace orvex {
namespace {

TEST(ImagePicker, OffersOneImagesFilterWithTheEightExtensionsInOrder) {
  auto filters = image_file_filters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].name, "Images");
  EXPECT_EQ(filters[0].patterns, (std::vector<std::string>{"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp", "*.webp",
                                                           "*.tiff", "*.avif"}));
}

class ImagePickerCommand : public test::OrvexCmdTest {};

TEST_F(ImagePickerCommand, WithoutAWindowAnswersThatNoDialogCanBeShown) {
  auto s = run({{"pick_image_file"}});
  EXPECT_EQ(s.answers[0], R"("error":"no window to show the file dialog on")");
}

}  // namespace
}  // namespace orvex
