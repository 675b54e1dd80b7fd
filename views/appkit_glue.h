// The AppKit operations the main window makes on the objects behind its controls.
#pragma once

#include <IOSurface/IOSurface.h>

#include <optional>

#include "toolkit/toolkit.h"
#include "views/fit.h"

void window_center(toolkit::Window& window);
void window_set_content_min_size(toolkit::Window& window, SizeF size);
void window_set_max_size(toolkit::Window& window, SizeF size);
// The size of the visible frame of the window's screen, or nothing when it is on no screen.
std::optional<SizeF> window_screen_visible_size(toolkit::Window& window);
// The frame size of the window's content view, and of the whole window.
SizeF window_content_view_size(toolkit::Window& window);
SizeF window_frame_size(toolkit::Window& window);

// The group's box: no title drawn, the content view filling it.
void box_without_title(toolkit::Group& group);
SizeF box_frame_size(toolkit::Group& group);

// The layer of the group's content view.
bool preview_has_layer(toolkit::Group& group);
const void* preview_contents(toolkit::Group& group);
// Clips to bounds and lets the view draw its layer.
void preview_prepare_layer(toolkit::Group& group);
// Nothing happens when the view has no layer.
void preview_set_contents(toolkit::Group& group, IOSurfaceRef surface);
void preview_corner_radius(toolkit::Group& group, double radius);
