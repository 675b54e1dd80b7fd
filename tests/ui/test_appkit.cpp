// AppKit on the widgets behind libui's handles: sheets with Return/Escape key equivalents, the
// first responder, window and screen geometry, boxes, and a surface shown as a layer's contents.
#include <AppKit/AppKit.h>
#include <CoreFoundation/CoreFoundation.h>
#include <IOSurface/IOSurface.h>
#include <gtest/gtest.h>
#include <ui.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cf/surface.h"
#include "gui_helpers.h"

using namespace guitest;

namespace {

template <class T = NSResponder>
std::shared_ptr<T> ns(void* control) {
    return std::dynamic_pointer_cast<T>(
        NSResponder::fromHandle(uiControlHandle(uiControl(control))));
}

void countClick(uiButton*, void* data) {
    ++*static_cast<int*>(data);
}

class AppKitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        uiInitOptions o{};
        const char* err = uiInit(&o);
        ASSERT_EQ(err, nullptr) << err;
    }
    void TearDown() override {
        for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
            uiControlDestroy(uiControl(*it));
        uiUninit();
    }
    uiWindow* window(const char* title, int w = 320, int h = 200) {
        windows_.push_back(uiNewWindow(title, w, h, 0));
        return windows_.back();
    }
    uiButton* button(uiBox* box, const char* text, int* clicks) {
        uiButton* b = uiNewButton(text);
        uiButtonOnClicked(b, countClick, clicks);
        uiBoxAppend(box, uiControl(b), 0);
        return b;
    }
    std::vector<uiWindow*> windows_;
};

TEST_F(AppKitTest, HandlesAnswerTheirAppKitClassesOnce) {
    uiWindow* w = window("Classes");
    uiBox* box = uiNewVerticalBox();
    uiButton* b = uiNewButton("b");
    uiGroup* g = uiNewGroup("g");
    uiEntry* e = uiNewEntry();
    for (uiControl* c : {uiControl(b), uiControl(g), uiControl(e)}) uiBoxAppend(box, c, 0);
    uiWindowSetChild(w, uiControl(box));
    EXPECT_NE(ns<NSWindow>(w), nullptr);
    EXPECT_NE(ns<NSButton>(b), nullptr);
    EXPECT_NE(ns<NSBox>(g), nullptr);
    EXPECT_NE(ns<NSTextField>(e), nullptr);
    EXPECT_EQ(ns<NSWindow>(b), nullptr);
    EXPECT_EQ(ns(b), ns(b));  // the same object every time
    EXPECT_EQ(ns<NSView>(b)->window(), ns<NSWindow>(w));
    EXPECT_EQ(NSResponder::fromHandle(uintptr_t(0)), nullptr);
}

TEST_F(AppKitTest, SheetKeysPressTheirButtonsOnlyInTheKeyWindow) {
    uiWindow* parent = window("Parent");
    uiBox* pbox = uiNewVerticalBox();
    int parentReturn = 0;
    NSButton::fromHandle(uiControlHandle(uiControl(button(pbox, "Parent default", &parentReturn))))
        ->setKeyEquivalent("\r");
    uiWindowSetChild(parent, uiControl(pbox));
    uiControlShow(uiControl(parent));
    ASSERT_TRUE(activate(reinterpret_cast<GtkWidget*>(uiControlHandle(uiControl(parent)))));

    // Key equivalents are set before the buttons are in their window, as the toolkit does.
    uiWindow* sheetWin = window("Sheet", 260, 120);
    uiBox* box = uiNewHorizontalBox();
    int dismiss = 0, restart = 0, plain = 0, hidden = 0;
    uiButton* bDismiss = uiNewButton("Dismiss");
    uiButton* bRestart = uiNewButton("Restart");
    uiButton* bHidden = uiNewButton("Hidden");
    uiButtonOnClicked(bDismiss, countClick, &dismiss);
    uiButtonOnClicked(bRestart, countClick, &restart);
    uiButtonOnClicked(bHidden, countClick, &hidden);
    ns<NSButton>(bDismiss)->setKeyEquivalent("\x1b");
    ns<NSButton>(bRestart)->setKeyEquivalent("\r");
    ns<NSButton>(bHidden)->setKeyEquivalent("\x1b");
    uiControlHide(uiControl(bHidden));  // a hidden button takes no key
    uiBoxAppend(box, uiControl(bHidden), 0);
    button(box, "Plain", &plain);  // no key equivalent: never pressed by a key
    uiBoxAppend(box, uiControl(bDismiss), 0);
    uiBoxAppend(box, uiControl(bRestart), 0);
    uiWindowSetChild(sheetWin, uiControl(box));

    auto p = ns<NSWindow>(parent);
    auto s = ns<NSWindow>(sheetWin);
    NSModalResponse ended = 0;
    p->beginSheet(s, [&](NSModalResponse r) { ended = r; });
    EXPECT_TRUE(uiControlVisible(uiControl(sheetWin)));
    EXPECT_EQ(p->attachedSheet(), s);
    EXPECT_EQ(s->sheetParent(), p);
    auto* sw = GTK_WINDOW(s->gtkWidget());
    EXPECT_EQ(gtk_window_get_transient_for(sw), GTK_WINDOW(p->gtkWidget()));
    EXPECT_TRUE(gtk_window_get_modal(sw));
    EXPECT_TRUE(pumpUntil([&] { return s->isKeyWindow(); }));

    xdotool({"key", "Escape"});
    EXPECT_TRUE(pumpUntil([&] { return dismiss == 1; }));
    xdotool({"key", "Return"});
    EXPECT_TRUE(pumpUntil([&] { return restart == 1; }));
    pumpFor(0.1);
    EXPECT_EQ(dismiss, 1);
    EXPECT_EQ(plain, 0);
    EXPECT_EQ(hidden, 0);
    EXPECT_EQ(parentReturn, 0);  // the parent is not the key window while its sheet is up

    p->endSheet(s);
    EXPECT_EQ(ended, NSModalResponseStop);
    EXPECT_FALSE(uiControlVisible(uiControl(sheetWin)));
    EXPECT_EQ(p->attachedSheet(), nullptr);
    EXPECT_FALSE(gtk_window_get_modal(sw));

    // With the sheet gone the parent is the key window again and its Return button answers.
    ASSERT_TRUE(activate(reinterpret_cast<GtkWidget*>(p->gtkWidget())));
    xdotool({"key", "Return"});
    EXPECT_TRUE(pumpUntil([&] { return parentReturn == 1; }));
    EXPECT_EQ(restart, 1);
}

TEST_F(AppKitTest, ASheetDestroyedWhileShownEndsFirst) {
    uiWindow* parent = window("Parent");
    uiWindow* sheetWin = uiNewWindow("Sheet", 100, 50, 0);
    auto p = ns<NSWindow>(parent);
    auto s = ns<NSWindow>(sheetWin);
    uiControlShow(uiControl(parent));
    NSModalResponse ended = 0;
    p->beginSheet(s, [&](NSModalResponse r) { ended = r; });
    uiControlDestroy(uiControl(sheetWin));
    EXPECT_EQ(ended, NSModalResponseAbort);
    EXPECT_EQ(p->attachedSheet(), nullptr);
    EXPECT_EQ(s->gtkWidget(), nullptr);  // the object outlives its widget safely
    EXPECT_EQ(s->firstResponder(), nullptr);
}

TEST_F(AppKitTest, ASheetBlocksOnlyItsParent) {
    uiWindow* parent = window("Parent");
    uiWindow* sheetWin = window("Sheet", 200, 80);
    uiWindow* other = window("Other");
    uiEntry* entry = uiNewEntry();
    uiWindowSetChild(other, uiControl(entry));
    uiControlShow(uiControl(parent));
    uiControlShow(uiControl(other));
    ns<NSWindow>(parent)->beginSheet(ns<NSWindow>(sheetWin));
    auto* ow = GTK_WIDGET(ns<NSWindow>(other)->gtkWidget());
    ASSERT_TRUE(activate(ow));
    EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(ow)));
    xdotool({"type", "--delay", "20", "ok"});
    EXPECT_TRUE(pumpUntil([&] { return ns<NSTextField>(entry)->stringValue() == "ok"; }));
}

TEST_F(AppKitTest, TheAboutPanelShowsNameAndVersion) {
    auto aboutPanel = [] {
        GtkAboutDialog* found = nullptr;
        GList* tops = gtk_window_list_toplevels();
        for (GList* t = tops; t; t = t->next)
            if (GTK_IS_ABOUT_DIALOG(t->data)) found = GTK_ABOUT_DIALOG(t->data);
        g_list_free(tops);
        return found;
    };
    NSApp->orderFrontStandardAboutPanelWithOptions(
        {{"ApplicationName", "Plimo"}, {"ApplicationVersion", "1.0.0"}, {"Version", "7"}});
    GtkAboutDialog* panel = aboutPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_STREQ(gtk_about_dialog_get_program_name(panel), "Plimo");
    EXPECT_STREQ(gtk_about_dialog_get_version(panel), "1.0.0 (7)");
    EXPECT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(panel)); }));
    NSApp->orderFrontStandardAboutPanel();  // one panel, brought to the front again
    EXPECT_EQ(aboutPanel(), panel);
    gtk_widget_destroy(GTK_WIDGET(panel));
    EXPECT_EQ(aboutPanel(), nullptr);
}

TEST_F(AppKitTest, HighlightChangesOnlyTheLook) {
    uiWindow* w = window("Highlight");
    uiBox* box = uiNewVerticalBox();
    int clicks = 0;
    auto b = NSButton::fromHandle(uiControlHandle(uiControl(button(box, "Enable", &clicks))));
    uiWindowSetChild(w, uiControl(box));
    uiControlShow(uiControl(w));
    b->highlight(true);
    pumpFor(0.05);
    EXPECT_TRUE(b->isHighlighted());
    EXPECT_EQ(clicks, 0);
    b->highlight(false);
    EXPECT_FALSE(b->isHighlighted());
}

TEST_F(AppKitTest, FirstResponderFollowsTheFocusAndTakesTyping) {
    uiWindow* w = window("Focus");
    uiBox* box = uiNewVerticalBox();
    uiEntry* a = uiNewEntry();
    uiEntry* b = uiNewEntry();
    uiLabel* l = uiNewLabel("label");
    for (uiControl* c : {uiControl(a), uiControl(b), uiControl(l)}) uiBoxAppend(box, c, 0);
    uiWindowSetChild(w, uiControl(box));
    auto win = ns<NSWindow>(w);

    EXPECT_TRUE(win->makeFirstResponder(ns(b)));  // before the window is shown, too
    EXPECT_EQ(win->firstResponder(), ns(b));
    EXPECT_TRUE(win->makeFirstResponder(nullptr));
    EXPECT_EQ(win->firstResponder(), win);         // nothing focused: the window itself
    EXPECT_FALSE(win->makeFirstResponder(ns(l)));  // a label takes no focus
    EXPECT_EQ(win->firstResponder(), win);

    uiControlShow(uiControl(w));
    ASSERT_TRUE(activate(reinterpret_cast<GtkWidget*>(win->gtkWidget())));
    EXPECT_TRUE(win->makeFirstResponder(ns(a)));
    xdotool({"type", "--delay", "20", "ip"});
    EXPECT_TRUE(pumpUntil([&] { return ns<NSTextField>(a)->stringValue() == "ip"; }));
    EXPECT_EQ(ns<NSTextField>(b)->stringValue(), "");

    // A view of another window is refused.
    uiWindow* other = window("Other");
    uiEntry* foreign = uiNewEntry();
    uiWindowSetChild(other, uiControl(foreign));
    EXPECT_FALSE(win->makeFirstResponder(ns(foreign)));
    EXPECT_EQ(win->firstResponder(), ns(a));
}

TEST_F(AppKitTest, ScreenAndWindowGeometryUseBottomLeftOrigins) {
    auto screen = NSScreen::mainScreen();
    ASSERT_NE(screen, nullptr);
    GdkRectangle geo, work;
    GdkMonitor* m = gdk_display_get_monitor(gdk_display_get_default(), 0);
    gdk_monitor_get_geometry(m, &geo);
    gdk_monitor_get_workarea(m, &work);
    EXPECT_EQ(screen->frame(), NSMakeRect(0, 0, geo.width, geo.height));
    EXPECT_EQ(screen->visibleFrame(),
              NSMakeRect(work.x - geo.x, geo.y + geo.height - work.y - work.height, work.width,
                         work.height));

    uiWindow* w = window("Geometry", 400, 300);
    uiControlShow(uiControl(w));
    auto win = ns<NSWindow>(w);
    auto* gw = GTK_WIDGET(win->gtkWidget());
    // Shown, and framed by the window manager (until then the frame has no title bar).
    pumpUntil([&] { return gtk_widget_get_mapped(gw) && win->frame().size.height > 300; });
    EXPECT_EQ(win->contentView()->frame().size, NSMakeSize(400, 300));

    // Placing the frame 50 points above the bottom edge puts its top 50 + height points up.
    NSRect f = win->frame();
    win->setFrame(NSMakeRect(100, 50, f.size.width, f.size.height), true);
    EXPECT_TRUE(pumpUntil([&] { return win->frame().origin == NSMakePoint(100, 50); }))
        << win->frame().origin.y;
    GdkRectangle ext;
    gdk_window_get_frame_extents(gtk_widget_get_window(gw), &ext);
    EXPECT_EQ(ext.y + ext.height, geo.height - 50);

    win->center();
    NSRect vis = screen->visibleFrame();
    EXPECT_TRUE(pumpUntil([&] {
        NSRect c = win->frame();
        return std::abs(NSMidX(c) - NSMidX(vis)) <= 1 && std::abs(NSMidY(c) - NSMidY(vis)) <= 1;
    })) << win->frame().origin.x
        << "," << win->frame().origin.y;

    // Size limits hold against the program's own resizing.
    win->setContentMinSize(NSMakeSize(350, 250));
    win->setContentMaxSize(NSMakeSize(500, 400));
    uiWindowSetContentSize(w, 900, 900);
    EXPECT_TRUE(pumpUntil([&] { return win->contentView()->frame().size == NSMakeSize(500, 400); }))
        << win->contentView()->frame().size.width << "x" << win->contentView()->frame().size.height;
    uiWindowSetContentSize(w, 10, 10);
    EXPECT_TRUE(
        pumpUntil([&] { return win->contentView()->frame().size == NSMakeSize(350, 250); }));
    NSSize deco = {win->frame().size.width - 350, win->frame().size.height - 250};
    EXPECT_EQ(win->maxSize(), NSMakeSize(500 + deco.width, 400 + deco.height));
    win->setMaxSize(NSMakeSize(450 + deco.width, 380 + deco.height));
    EXPECT_EQ(win->contentMaxSize(), NSMakeSize(450, 380));
    EXPECT_NE(win->screen(), nullptr);
}

// A BGRA surface in four coloured quadrants: red, green / blue, white.
IOSurfaceRef quadrants(int w, int h) {
    IOSurfaceRef s = cf::create_surface({w, h}).release();
    IOSurfaceLock(s, 0, nullptr);
    auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(s));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = base + size_t(y) * IOSurfaceGetBytesPerRow(s) + size_t(x) * 4;
            bool right = x >= w / 2, bottom = y >= h / 2;
            uint8_t r = (!bottom) && !right ? 255 : (bottom && right ? 255 : 0);
            uint8_t g = (!bottom && right) || (bottom && right) ? 255 : 0;
            uint8_t b = bottom ? 255 : 0;
            p[0] = b, p[1] = g, p[2] = r, p[3] = 255;  // B, G, R, A in memory
        }
    IOSurfaceUnlock(s, 0, nullptr);
    return s;
}

struct Screenshot {
    int width = 0, height = 0;
    std::string rgb;
    uint32_t at(int x, int y) const {
        const auto* p = reinterpret_cast<const uint8_t*>(rgb.data()) +
                        (size_t(y) * size_t(width) + size_t(x)) * 3;
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
};

Screenshot screenshot(const std::string& savePng = "") {
    pumpFor(0.15);  // let the latest drawing reach the server
    Screenshot s;
    GdkRectangle geo;
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &geo);
    s.width = geo.width;
    s.height = geo.height;
    s.rgb = run("import -silent -window root -depth 8 rgb:- 2>/dev/null");
    if (!savePng.empty()) run("import -silent -window root '" + savePng + "' 2>/dev/null");
    return s;
}

// Where a widget's top-left corner is on the screen.
void screenOrigin(GtkWidget* w, int* x, int* y) {
    GtkWidget* top = gtk_widget_get_toplevel(w);
    int wx = 0, wy = 0;
    gtk_widget_translate_coordinates(w, top, 0, 0, &wx, &wy);
    gdk_window_get_origin(gtk_widget_get_window(top), x, y);
    *x += wx;
    *y += wy;
}

TEST_F(AppKitTest, EveryControlKindOnScreenAndASurfaceAsLayerContents) {
    uiMenu* file = uiNewMenu("File");
    uiMenuAppendItem(file, "Open");
    uiMenuAppendQuitItem(file);
    uiMenu* view = uiNewMenu("View");
    uiMenuAppendCheckItem(view, "System Extension");
    windows_.push_back(uiNewWindow("Every control", 520, 560, 1));
    uiWindow* w = windows_.back();
    uiWindowSetMargined(w, 1);

    uiBox* box = uiNewVerticalBox();
    uiBoxSetPadded(box, 1);
    uiGroup* camera = uiNewGroup("Camera View");
    uiBoxAppend(box, uiControl(camera), 1);
    uiBox* row = uiNewHorizontalBox();
    uiBoxSetPadded(row, 1);
    uiBoxAppend(row, uiControl(uiNewLabel("Connect to:")), 0);
    uiEntry* ip = uiNewEntry();
    uiEntrySetText(ip, "192.168.1.20");
    uiBoxAppend(row, uiControl(ip), 0);
    uiBoxAppend(row, uiControl(uiNewHorizontalBox()), 1);
    uiBoxAppend(row, uiControl(uiNewLabel("1440×1080")), 0);
    uiBoxAppend(box, uiControl(row), 0);
    uiEntry* search = uiNewSearchEntry();
    uiEntrySetText(search, "search");
    uiBoxAppend(box, uiControl(search), 0);
    uiEntry* pw = uiNewPasswordEntry();
    uiEntrySetText(pw, "secret");
    uiBoxAppend(box, uiControl(pw), 0);
    uiMultilineEntry* ml = uiNewMultilineEntry();
    uiMultilineEntrySetText(ml, "several\nlines");
    uiBoxAppend(box, uiControl(ml), 0);
    uiGroup* panel = uiNewGroup("System Extension");
    uiGroupSetMargined(panel, 1);
    uiBox* buttons = uiNewHorizontalBox();
    uiBoxAppend(buttons, uiControl(uiNewButton("Enable")), 0);
    uiBoxAppend(buttons, uiControl(uiNewButton("Disable")), 0);
    uiGroupSetChild(panel, uiControl(buttons));
    uiBoxAppend(box, uiControl(panel), 0);
    uiWindowSetChild(w, uiControl(box));

    // The camera view as the main window makes it: no title, no margins, a rounded layer.
    auto nsbox = ns<NSBox>(camera);
    nsbox->setContentViewMargins(NSMakeSize(0, 0));
    nsbox->setTitlePosition(NSNoTitle);
    auto content = nsbox->contentView();
    ASSERT_NE(content, nullptr);
    auto layer = content->layer();
    ASSERT_NE(layer, nullptr);
    layer->setMasksToBounds(true);
    content->setWantsLayer(true);
    IOSurfaceRef surface = quadrants(64, 48);
    layer->setContents(surface);
    layer->setCornerRadius(5);
    CFRelease(surface);  // the layer holds its own reference
    EXPECT_EQ(layer->contents(), surface);

    uiControlShow(uiControl(w));
    auto* cw = static_cast<GtkWidget*>(content->gtkWidget());
    ASSERT_TRUE(pumpUntil(
        [&] { return gtk_widget_get_mapped(cw) && gtk_widget_get_allocated_height(cw) > 100; }));
    EXPECT_EQ(content->frame().size,
              nsbox->frame().size);  // no title, no margins: it fills the box
    ASSERT_TRUE(activate(GTK_WIDGET(ns<NSWindow>(w)->gtkWidget())));

    const char* buildDir = getenv("PLIMO_BUILD_DIR");
    std::string png = std::string(buildDir ? buildDir : "/tmp") + "/every-control.png";
    Screenshot shot = screenshot(png);
    ASSERT_EQ(shot.rgb.size(), size_t(shot.width) * size_t(shot.height) * 3)
        << "no screenshot from import";

    int x0, y0;
    screenOrigin(cw, &x0, &y0);
    const int cwid = gtk_widget_get_allocated_width(cw), chei = gtk_widget_get_allocated_height(cw);
    struct Probe {
        const char* where;
        double fx, fy;
        uint32_t rgb;
    };
    // The picture is scaled to the whole view: each quadrant's centre shows its colour.
    for (const Probe& p :
         {Probe{"top left", 0.25, 0.25, 0xFF0000}, Probe{"top right", 0.75, 0.25, 0x00FF00},
          Probe{"bottom left", 0.25, 0.75, 0x0000FF}, Probe{"bottom right", 0.75, 0.75, 0xFFFFFF}})
        EXPECT_EQ(shot.at(x0 + int(p.fx * cwid), y0 + int(p.fy * chei)), p.rgb) << p.where;
    // Rounded corners: the corner pixel is not the picture's, the edge beside it is.
    EXPECT_NE(shot.at(x0, y0), 0xFF0000u);
    EXPECT_EQ(shot.at(x0 + 6, y0), 0xFF0000u);
    // Outside the view, the picture does not spill over.
    EXPECT_NE(shot.at(x0 + cwid / 4, y0 + chei + 2), 0x0000FFu);

    // The window shows more than one colour around the picture: the controls are drawn.
    int wx, wy;
    GtkWidget* top = GTK_WIDGET(ns<NSWindow>(w)->gtkWidget());
    screenOrigin(top, &wx, &wy);
    int changes = 0;
    for (int y = y0 + chei + 4; y < wy + gtk_widget_get_allocated_height(top) - 1; y += 3)
        changes += shot.at(wx + 40, y) != shot.at(wx + 40, y + 1);
    EXPECT_GT(changes, 5);

    layer->setContents(nullptr);
    Screenshot cleared = screenshot();
    EXPECT_NE(cleared.at(x0 + cwid / 4, y0 + chei / 4), 0xFF0000u);
}

// Every pixel of a surface in one colour, written as a writer does (under a writing lock, which
// moves the seed) or straight into its memory, as no writer should, to show what a draw reads.
enum class Write { locked, behind_the_lock };
void paint(IOSurfaceRef s, uint32_t rgb, Write how) {
    if (how == Write::locked) IOSurfaceLock(s, 0, nullptr);
    auto* base = static_cast<uint8_t*>(IOSurfaceGetBaseAddress(s));
    for (size_t y = 0; y < IOSurfaceGetHeight(s); ++y)
        for (size_t x = 0; x < IOSurfaceGetWidth(s); ++x) {
            uint8_t* p = base + y * IOSurfaceGetBytesPerRow(s) + x * 4;
            p[0] = rgb & 0xFF, p[1] = (rgb >> 8) & 0xFF, p[2] = rgb >> 16, p[3] = 255;
        }
    if (how == Write::locked) IOSurfaceUnlock(s, 0, nullptr);
}

// The preview is scaled once a picture and size: drawing again reads the kept picture, not the
// surface, while a new picture, a rewritten one or a new size is scaled afresh.
TEST_F(AppKitTest, ALayerScalesEachPictureOnceForEachSize) {
    GtkWidget* widget = g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    IOSurfaceRef first = quadrants(64, 48), second = quadrants(64, 48);
    paint(first, 0xFF0000, Write::locked);
    paint(second, 0x00FF00, Write::locked);
    {
        CALayer layer(widget);
        cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 160, 120);
        cairo_t* cr = cairo_create(target);
        // The centre of a draw at w x h, after clearing the target to black.
        auto drawn = [&](int w, int h) {
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_paint(cr);
            layer.drawInCairo(cr, w, h);
            cairo_surface_flush(target);
            const auto* row = cairo_image_surface_get_data(target) +
                              size_t(h / 2) * size_t(cairo_image_surface_get_stride(target));
            return reinterpret_cast<const uint32_t*>(row)[w / 2] & 0xFFFFFF;
        };
        layer.setContents(first);
        EXPECT_EQ(drawn(160, 120), 0xFF0000u);
        paint(first, 0x0000FF, Write::behind_the_lock);
        EXPECT_EQ(drawn(160, 120), 0xFF0000u) << "the same picture was scaled again";
        EXPECT_EQ(drawn(80, 60), 0x0000FFu) << "a new size was not scaled afresh";
        paint(first, 0xFFFFFF, Write::locked);
        EXPECT_EQ(drawn(80, 60), 0xFFFFFFu) << "a rewritten picture was not scaled afresh";
        layer.setContents(second);
        EXPECT_EQ(drawn(80, 60), 0x00FF00u) << "a new picture was not scaled";
        layer.setContents(first);
        EXPECT_EQ(drawn(80, 60), 0xFFFFFFu) << "the picture shown before came back stale";
        // Where the picture leaves part of the layer uncovered, what was there stays.
        layer.setContentsGravity(kCAGravityResizeAspect);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        layer.drawInCairo(cr, 160, 60);
        cairo_surface_flush(target);
        const auto* px = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(target));
        EXPECT_EQ(px[30 * 160 + 5] & 0xFFFFFF, 0u) << "the bar beside the picture was painted";
        EXPECT_EQ(px[30 * 160 + 80] & 0xFFFFFF, 0xFFFFFFu);
        layer.setContents(nullptr);
        EXPECT_EQ(drawn(80, 60), 0u) << "no contents, yet a picture was drawn";
        cairo_destroy(cr);
        cairo_surface_destroy(target);
    }
    CFRelease(first);
    CFRelease(second);
    g_object_unref(widget);
}

// Each gravity puts the picture where the view's owner asked, enlarged or shrunk, also on a screen
// of two device pixels a point: aspect fit leaves bars, aspect fill crops the middle, center keeps
// the size.
TEST_F(AppKitTest, ALayerPlacesThePictureByItsGravity) {
    GtkWidget* widget = g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    IOSurfaceRef small = quadrants(64, 48), large = quadrants(640, 480);
    constexpr uint32_t R = 0xFF0000, G = 0x00FF00, B = 0x0000FF, W = 0xFFFFFF, none = 0;
    struct Probe {
        int x, y;
        uint32_t rgb;
    };
    using Probes = std::vector<Probe>;
    // 4:3 fitted into 160x60: 80x60 in the middle, bars of 40 on each side.
    const Probes fit = {{5, 30, none}, {155, 30, none}, {60, 15, R}, {100, 15, G},
                        {60, 45, B},   {100, 45, W},    {42, 2, R},  {117, 57, W}};
    // Filled: 160x120 with its middle 60 rows shown; the quadrants meet at the centre.
    const Probes fill = {{2, 2, R},    {157, 2, G}, {2, 57, B},
                         {157, 57, W}, {78, 28, R}, {82, 32, W}};
    const Probes stretched = {{7, 20, R}, {22, 20, G}, {7, 70, B}, {22, 70, W}};
    const struct {
        const char* gravity;
        IOSurfaceRef picture;
        int w, h;
        Probes probes;
    } cases[] = {
        {kCAGravityResizeAspect, small, 160, 60, fit},
        {kCAGravityResizeAspect, large, 160, 60, fit},
        {kCAGravityResizeAspectFill, small, 160, 60, fill},
        {kCAGravityResizeAspectFill, large, 160, 60, fill},
        {kCAGravityResize, small, 30, 90, stretched},
        {kCAGravityResize, large, 30, 90, stretched},
        // At its own size: 64x48 in the middle of 100x80; of 640x480, only the middle shows.
        {kCAGravityCenter,
         small,
         100,
         80,
         {{10, 10, none}, {40, 30, R}, {75, 60, W}, {90, 70, none}}},
        {kCAGravityCenter, large, 100, 80, {{2, 2, R}, {97, 2, G}, {2, 77, B}, {97, 77, W}}},
    };
    for (double device_scale : {1.0, 2.0}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.gravity) + " from " +
                         std::to_string(IOSurfaceGetWidth(c.picture)) + " wide at device scale " +
                         std::to_string(device_scale));
            CALayer layer(widget);
            layer.setContents(c.picture);
            layer.setContentsGravity(c.gravity);
            const int pw = int(c.w * device_scale), ph = int(c.h * device_scale);
            cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, pw, ph);
            cairo_surface_set_device_scale(target, device_scale, device_scale);
            cairo_t* cr = cairo_create(target);
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_paint(cr);
            layer.drawInCairo(cr, c.w, c.h);
            cairo_surface_flush(target);
            const auto* data = cairo_image_surface_get_data(target);
            const int stride = cairo_image_surface_get_stride(target);
            for (const Probe& p : c.probes) {
                const int x = int(p.x * device_scale), y = int(p.y * device_scale);
                const uint32_t got =
                    reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride))[x];
                // Within 2 steps a channel: libyuv's shrinking filter weighs 127/128 of a flat
                // colour (255 -> 253); invisible in a preview.
                for (int shift : {0, 8, 16}) {
                    const int want = int(p.rgb >> shift & 0xFF), seen = int(got >> shift & 0xFF);
                    EXPECT_NEAR(seen, want, 2)
                        << "at " << p.x << "," << p.y << ", channel shift " << shift;
                }
            }
            cairo_destroy(cr);
            cairo_surface_destroy(target);
        }
    }
    CFRelease(small);
    CFRelease(large);
    g_object_unref(widget);
}

}  // namespace
