// The open and save panels made through the class factory, over the user
// interface's file panel: their construction, the setters and options,
// begin with its completion callbacks, runModal, what OK may choose, and a
// person driving a panel through the plain renderer's commands.
#include "platform/ui/NOpenSavePanel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/ui/NOpenSavePanelLinux.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiFilePanel.h"
#include "platform/ui/NUiPlainRenderer.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiWindow.h"
#include "tests/platform/ui/NUiTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/TestTemporaryPath.h"

using namespace uitest;

namespace {

// Records what panelCompleted tells, in the order its callbacks ran.
class CompletionRecorder : public NObject {
    N_CLASS(CompletionRecorder, NObject)
public:
    void first(NObject* result) { record("first", result); }
    void second(NObject* result) { record("second", result); }
    void record(const char* who, NObject* result)
    {
        std::string shown = "null";
        if (auto* path = NCast<NString>(result)) {
            shown = path->stdString();
        } else if (auto* paths = NCast<NArray>(result)) {
            shown = "[";
            for (uint64_t i = 0; i < paths->count(); ++i) {
                NSmartPtr<NObject> item;
                paths->objectAtIndex(i, item);
                shown += (i ? "," : "") + text(NCast<NString>(item.get()));
            }
            shown += "]";
        }
        calls.push_back(std::string(who) + ":" + shown);
    }
    std::vector<std::string> calls;
};

// Runs a test's steps on a turn of the main loop, while a modal panel
// waits for its answer.
class LaterSteps : public NObject {
    N_CLASS(LaterSteps, NObject)
public:
    void run()
    {
        if (steps)
            steps();
    }
    std::function<void()> steps;
};

void later(double seconds, std::function<void()> steps)
{
    NSmartPtr<LaterSteps> holder = NMakeObject<LaterSteps>();
    holder->steps = std::move(steps);
    NMainRunLoop::shared()->performAfterDelay(NSelectorWithTarget::create(holder.get(), &LaterSteps::run), seconds);
}

NSmartPtr<NNumber> flag(bool value)
{
    NSmartPtr<NNumber> number;
    NNumber::withBool(value, number);
    return number;
}

NSmartPtr<NArray> list(const std::vector<const char*>& items)
{
    NSmartPtr<NMutableArray> array;
    NMutableArray::create(array);
    for (const char* item : items)
        array->addObject(str(item));
    return NSmartPtr<NArray>(array.get());
}

std::string listText(NArray* types)
{
    if (!types)
        return "any";
    std::string out;
    for (uint64_t i = 0; i < types->count(); ++i) {
        NSmartPtr<NObject> item;
        types->objectAtIndex(i, item);
        out += (i ? "," : "") + text(NCast<NString>(item.get()));
    }
    return out;
}

class NOpenSavePanelTest : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        NUiApplication::shared()->setInteractive(true);
        std::string pattern = testpath::temporaryPattern("zu-panel");
        ASSERT_TRUE(mkdtemp(pattern.data()));
        folder = pattern;
        std::filesystem::create_directory(folder + "/sub");
        for (const char* name : { "a.txt", "b.csv", "d.png", "sub/c.TXT" })
            close(open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600));
    }
    void TearDown() override
    {
        std::filesystem::remove_all(folder);
        UiTest::TearDown();
    }

    NSmartPtr<NSavePanelLinux> savePanel()
    {
        NSmartPtr<NSavePanel> panel;
        NSavePanel::create(panel);
        return NSmartPtr<NSavePanelLinux>(NCast<NSavePanelLinux>(panel.get()));
    }
    NSmartPtr<NOpenPanelLinux> openPanel()
    {
        NSmartPtr<NOpenPanel> panel;
        NOpenPanel::create(panel);
        return NSmartPtr<NOpenPanelLinux>(NCast<NOpenPanelLinux>(panel.get()));
    }
    // What OK would choose after the person typed `typed`.
    std::string choose(NUiFilePanel* panel, const std::string& typed)
    {
        panel->pathField()->setStringValue(str(typed.c_str()));
        NSmartPtr<NString> path;
        panel->chosenPath(path);
        return path ? path->stdString() : std::string("none");
    }

    std::string folder;
    NUiDriver driver;
};


TEST_F(NOpenSavePanelTest, MadeThroughTheFactory)
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    for (const char* name : { "NOpenPanel", "NSavePanel" }) {
        SCOPED_TRACE(name);
        NSmartPtr<NObject> made;
        factory->createInstance(NNameMatch::ByContent, name, 0, made);
        ASSERT_TRUE(made);
        EXPECT_EQ(std::string(made->className()), std::string(name) + "Linux");
        EXPECT_TRUE(made->castTo(std::string(name) == "NOpenPanel" ? NOpenPanel::kClassName : NSavePanel::kClassName));
        EXPECT_TRUE(made->castTo(NOpenSavePanel::kClassName));
        const NClassFactory::Entry* head = factory->chainForName(NNameMatch::ByContent, name);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->priority, 1);
    }

    NSmartPtr<NOpenPanelLinux> open = openPanel();
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->panel()->allowsOtherFileTypes());
    EXPECT_TRUE(open->panel()->canChooseFiles());
    EXPECT_TRUE(open->panel()->canChooseDirectories());
    EXPECT_TRUE(open->isAsynchronous());
    EXPECT_TRUE(open->showsAsSheet());
    NSmartPtr<NSavePanelLinux> save = savePanel();
    ASSERT_TRUE(save);
    EXPECT_TRUE(save->panel()->allowsOtherFileTypes());
    EXPECT_FALSE(save->panel()->isExtensionHidden());
    EXPECT_TRUE(save->isAsynchronous());
    EXPECT_EQ(save->panel()->kind(), NUiFilePanel::Kind::Save);
}

// The single "*" lifts every restriction; any other list is given as it is.
TEST_F(NOpenSavePanelTest, AllowedFileTypes)
{
    struct Case {
        std::vector<const char*> types;
        const char* allowed;
    };
    const Case cases[] = {
        { { "*" }, "any" },
        { { "*", "txt" }, "*,txt" },
        { { "txt" }, "txt" },
        { { "public.plain-text", "csv" }, "public.plain-text,csv" },
        { {}, "" },
    };
    NSmartPtr<NOpenSavePanel> panels[] = { openPanel().get(), savePanel().get() };
    for (NOpenSavePanel* panel : panels) {
        NUiFilePanel* filePanel = NCast<NOpenPanelLinux>(panel) ? NCast<NOpenPanelLinux>(panel)->panel()
                                                                  : NCast<NSavePanelLinux>(panel)->panel();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(panel->className()) + " " + c.allowed);
            NLogCapture log;
            panel->setAllowedFileTypes(list(c.types));
            EXPECT_NE(log.text().find("setting allowed filetypes to"), std::string::npos);
            NSmartPtr<NArray> allowed;
            filePanel->allowedFileTypes(allowed);
            EXPECT_EQ(listText(allowed), c.allowed);
        }
    }
}

// A null argument leaves the panel as it was and logs nothing.
TEST_F(NOpenSavePanelTest, NullArgumentsChangeNothing)
{
    NSmartPtr<NSavePanelLinux> panel = savePanel();
    panel->setTitle(str("Store files"));
    panel->setMessage(str("Where?"));
    panel->setDirectory(str(folder.c_str()));
    panel->setFileName(str("report"));
    panel->setAllowedFileTypes(list({ "txt" }));
    panel->setOptions(nullptr);

    NLogCapture log;
    panel->setTitle(nullptr);
    panel->setMessage(nullptr);
    panel->setDirectory(nullptr);
    panel->setFileName(nullptr);
    panel->setAllowedFileTypes(nullptr);
    panel->setOptions(nullptr);
    EXPECT_EQ(log.text().find("setting"), std::string::npos);

    NSmartPtr<NString> value;
    panel->panel()->window()->title(value);
    EXPECT_EQ(text(value), "Store files");
    panel->panel()->message(value);
    EXPECT_EQ(text(value), "Where?");
    panel->panel()->directory(value);
    EXPECT_EQ(text(value), folder);
    panel->panel()->nameFieldStringValue(value);
    EXPECT_EQ(text(value), "report");
    NSmartPtr<NArray> allowed;
    panel->panel()->allowedFileTypes(allowed);
    EXPECT_EQ(listText(allowed), "txt");
}

// Each known key applies; a value of another class is ignored for its key
// only; "orderFront" belongs to the save panel.
TEST_F(NOpenSavePanelTest, Options)
{
    NSmartPtr<NMutableDictionary> options;
    NMutableDictionary::create(options);
    options->setObjectForKey(str("1"), str("showModal"));
    options->setObjectForKey(flag(false), str("showAsSheet"));
    options->setObjectForKey(str("Store"), str("prompt"));
    options->setObjectForKey(flag(true), str("showHiddenFiles"));
    options->setObjectForKey(flag(true), str("canCreateDirectories"));
    options->setObjectForKey(str("yes"), str("treatPackagesAsDirectories"));
    options->setObjectForKey(flag(true), str("noSuchOption"));
    options->setObjectForKey(flag(true), str("orderFront"));

    NSmartPtr<NSavePanelLinux> save = savePanel();
    save->setOptions(options);
    EXPECT_FALSE(save->showsModal());
    EXPECT_TRUE(save->isAsynchronous());
    EXPECT_FALSE(save->showsAsSheet());
    NSmartPtr<NString> prompt;
    save->panel()->prompt(prompt);
    EXPECT_EQ(text(prompt), "Store");
    EXPECT_TRUE(save->panel()->showsHiddenFiles());
    EXPECT_TRUE(save->panel()->canCreateDirectories());
    EXPECT_FALSE(save->panel()->treatsFilePackagesAsDirectories());
    NUiWindow* window = save->panel()->window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isKey());
    EXPECT_EQ(window->level(), NUiFilePanel::kShieldingWindowLevel);
    NUiRect frame = window->frame();
    NUiRect visible = NUiApplication::shared()->visibleFrame();
    EXPECT_DOUBLE_EQ(frame.x + frame.width / 2, visible.x + visible.width / 2);

    NSmartPtr<NOpenPanelLinux> open = openPanel();
    int32_t level = open->panel()->window()->level();
    open->setOptions(options);
    EXPECT_FALSE(open->panel()->window()->isVisible());
    EXPECT_EQ(open->panel()->window()->level(), level);
    EXPECT_FALSE(open->showsAsSheet());

    options->setObjectForKey(flag(true), str("showModal"));
    options->setObjectForKey(flag(false), str("orderFront"));
    open->setOptions(options);
    EXPECT_FALSE(open->isAsynchronous());
}

// begin as a sheet on the main window: cancelling calls every callback with
// null, in the order added; the caller may let go of the panel meanwhile,
// it lives until its completion.
TEST_F(NOpenSavePanelTest, BeginAsSheetAndCancel)
{
    NSmartPtr<NUiWindow> main;
    NUiWindow::create(str("MainWindow"), main);
    main->makeKeyAndOrderFront();
    NSmartPtr<CompletionRecorder> recorder = NMakeObject<CompletionRecorder>();
    NSmartPtr<NWeakReference> alive;
    {
        NSmartPtr<NSavePanelLinux> panel = savePanel();
        panel->weakReference(alive);
        panel->panelCompleted.add(recorder.get(), &CompletionRecorder::first);
        panel->panelCompleted.add(recorder.get(), &CompletionRecorder::second);
        NLogCapture log;
        panel->begin();
        EXPECT_NE(log.text().find("starting sheet."), std::string::npos);
    }
    EXPECT_TRUE(alive->isAlive());
    NSmartPtr<NUiWindow> sheet;
    main->attachedSheet(sheet);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(text(sheet->identifier()), "NSavePanel");

    NLogCapture log;
    EXPECT_TRUE(driver.click("NSavePanel", "cancelButton"));
    EXPECT_NE(log.text().find("completed with code 0."), std::string::npos);
    EXPECT_EQ(recorder->calls, (std::vector<std::string> { "first:null", "second:null" }));
    EXPECT_FALSE(alive->isAlive());
    EXPECT_EQ(driver.window("NSavePanel"), nullptr);
    main->attachedSheet(sheet);
    EXPECT_FALSE(sheet);
}

// begin as a free panel: OK gives the chosen paths (open) or path (save).
TEST_F(NOpenSavePanelTest, BeginAndChoose)
{
    NSmartPtr<CompletionRecorder> recorder = NMakeObject<CompletionRecorder>();
    NSmartPtr<NMutableDictionary> options;
    NMutableDictionary::create(options);
    options->setObjectForKey(flag(false), str("showAsSheet"));

    NSmartPtr<NOpenPanelLinux> open = openPanel();
    open->setOptions(options);
    open->setDirectory(str(folder.c_str()));
    open->panelCompleted.add(recorder.get(), &CompletionRecorder::first);
    NLogCapture log;
    open->begin();
    EXPECT_NE(log.text().find("starting panel."), std::string::npos);
    EXPECT_TRUE(driver.window("NOpenPanel")->isKey());
    EXPECT_TRUE(driver.type("NOpenPanel", "pathField", "a.txt"));
    EXPECT_TRUE(driver.click("NOpenPanel", "okButton"));

    NSmartPtr<NSavePanelLinux> save = savePanel();
    save->setOptions(options);
    save->setDirectory(str(folder.c_str()));
    save->setFileName(str("report.txt"));
    save->panelCompleted.add(recorder.get(), &CompletionRecorder::second);
    save->begin();
    EXPECT_TRUE(driver.click("NSavePanel", "okButton"));
    EXPECT_EQ(recorder->calls,
        (std::vector<std::string> { "first:[" + folder + "/a.txt]", "second:" + folder + "/report.txt" }));
}

// runModal waits for the person: OK answers the path, Cancel and closing
// the window answer null.
TEST_F(NOpenSavePanelTest, RunModal)
{
    struct Case {
        const char* what;
        std::function<void()> act;
        std::string result;
    };
    const Case cases[] = {
        { "OK", [&] { driver.type("NSavePanel", "pathField", "sub/new.bin"); driver.click("NSavePanel", "okButton"); },
            folder + "/sub/new.bin" },
        { "Cancel", [&] { driver.click("NSavePanel", "cancelButton"); }, "null" },
        { "closed", [&] { driver.closeWindow("NSavePanel"); }, "null" },
        // The first answer counts, even when a cancel follows before the
        // modal run looks again.
        { "OK then closed", [&] {
             driver.type("NSavePanel", "pathField", "a.txt");
             driver.click("NSavePanel", "okButton");
             driver.closeWindow("NSavePanel");
         },
            folder + "/a.txt" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NSmartPtr<NSavePanelLinux> panel = savePanel();
        panel->setDirectory(str(folder.c_str()));
        later(0.01, c.act);
        NSmartPtr<NString> path;
        panel->runModal(path);
        EXPECT_EQ(path ? path->stdString() : std::string("null"), c.result);
        EXPECT_EQ(driver.window("NSavePanel"), nullptr);
        EXPECT_FALSE(panel->panel()->isRunning());
    }

    NSmartPtr<NOpenPanelLinux> open = openPanel();
    open->setDirectory(str(folder.c_str()));
    open->setChooseDirectories(true);
    later(0.01, [&] {
        // Files cannot be chosen now: OK stays disabled for one.
        driver.type("NOpenPanel", "pathField", "a.txt");
        EXPECT_FALSE(driver.click("NOpenPanel", "okButton"));
        driver.replaceText("NOpenPanel", "pathField", "sub");
        EXPECT_TRUE(driver.click("NOpenPanel", "okButton"));
    });
    NSmartPtr<NArray> paths;
    open->runModal(paths);
    EXPECT_EQ(listText(paths), folder + "/sub");
}

// Nobody can answer while no renderer reads a person's input: a panel is
// cancelled on the next turn, and one showing is cancelled once input ends.
TEST_F(NOpenSavePanelTest, UnattendedPanelsAreCancelled)
{
    NUiApplication::shared()->setInteractive(false);
    NLogCapture log;
    NSmartPtr<NSavePanelLinux> save = savePanel();
    save->setFileName(str("x"));
    NSmartPtr<NString> path;
    save->runModal(path);
    EXPECT_FALSE(path);
    EXPECT_NE(log.text().find("nobody to ask: panel cancelled"), std::string::npos);

    NUiApplication::shared()->setInteractive(true);
    NSmartPtr<CompletionRecorder> recorder = NMakeObject<CompletionRecorder>();
    NSmartPtr<NOpenPanelLinux> open = openPanel();
    open->panelCompleted.add(recorder.get(), &CompletionRecorder::first);
    open->begin();
    driver.pumpFor(0.05);
    EXPECT_TRUE(recorder->calls.empty());
    NUiApplication::shared()->setInteractive(false);
    EXPECT_TRUE(driver.pumpUntil([&] { return !recorder->calls.empty(); }, 2.0));
    EXPECT_EQ(recorder->calls, std::vector<std::string> { "first:null" });
}

// What OK chooses for a typed path: existing entries of the allowed kinds
// and types for the open panel; a name in an existing folder for the save
// panel, with the allowed type's extension added where needed.
TEST_F(NOpenSavePanelTest, WhatOKChooses)
{
    NSmartPtr<NOpenPanelLinux> open = openPanel();
    open->setDirectory(str(folder.c_str()));
    open->setAllowedFileTypes(list({ "txt" }));
    NUiFilePanel* openPanel = open->panel();
    struct Case {
        const char* typed;
        const char* chosen; // relative to the folder; "none"
    };
    const Case openCases[] = {
        { "a.txt", "a.txt" },
        { "b.csv", "none" },
        { "sub/c.TXT", "sub/c.TXT" },
        { "sub", "sub" },
        { "", "" },
        { "missing.txt", "none" },
    };
    for (const Case& c : openCases) {
        SCOPED_TRACE(std::string("open ") + c.typed);
        std::string expected = std::string(c.chosen) == "none" ? "none"
            : std::string(c.chosen).empty()                   ? folder
                                                              : folder + "/" + c.chosen;
        EXPECT_EQ(choose(openPanel, c.typed), expected);
    }
    EXPECT_EQ(choose(openPanel, folder + "/a.txt"), folder + "/a.txt");
    // Type identifiers match the type of a file's extension.
    open->setAllowedFileTypes(list({ "public.png" }));
    EXPECT_EQ(choose(openPanel, "d.png"), folder + "/d.png");
    EXPECT_EQ(choose(openPanel, "a.txt"), "none");
    open->setAllowedFileTypes(list({ "txt" }));
    open->setChooseDirectories(false);
    EXPECT_EQ(choose(openPanel, "sub"), "none");
    EXPECT_EQ(choose(openPanel, "a.txt"), folder + "/a.txt");

    NSmartPtr<NSavePanelLinux> save = savePanel();
    save->setDirectory(str(folder.c_str()));
    save->setFileName(str("report"));
    save->setAllowedFileTypes(list({ "txt" }));
    NUiFilePanel* savePanelModel = save->panel();
    const Case saveCases[] = {
        { "", "report.txt" },
        { "notes", "notes.txt" },
        { "notes.csv", "notes.csv" }, // other types are allowed
        { "sub", "sub/report.txt" },
        { "sub/", "sub/report.txt" },
        { "sub/x/", "none" },
        { "missing/notes", "none" },
        { "a.txt", "a.txt" },
    };
    for (const Case& c : saveCases) {
        SCOPED_TRACE(std::string("save ") + c.typed);
        std::string expected = std::string(c.chosen) == "none" ? "none" : folder + "/" + c.chosen;
        EXPECT_EQ(choose(savePanelModel, c.typed), expected);
    }
    save->setAllowedFileTypes(list({ "public.png" }));
    EXPECT_EQ(choose(savePanelModel, "pic"), folder + "/pic.png");
    save->setAllowedFileTypes(list({ "txt" }));
    // A proposed name from elsewhere stays one name inside the folder.
    save->setFileName(str("../../etc/passwd"));
    EXPECT_EQ(choose(savePanelModel, ""), folder + "/passwd.txt");
    save->setFileName(str(".."));
    EXPECT_EQ(choose(savePanelModel, ""), "none");
    savePanelModel->pathField()->setStringValue(str(""));
}

// A person at a terminal: the panel's line, then typing a name and OK.
TEST_F(NOpenSavePanelTest, DrivenThroughThePlainRenderer)
{
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC | O_NONBLOCK), 0);
    NSmartPtr<NUiRenderer> renderer;
    NUiRenderer::create(NUiRenderer::Mode::Plain, -1, output[1], renderer);
    NSmartPtr<NSavePanelLinux> panel = savePanel();
    panel->setMessage(str("Where shall the pasted files go?"));
    panel->setDirectory(str(folder.c_str()));
    std::string chosen = "unanswered";
    later(0.01, [&] {
        renderer->render();
        EXPECT_NE(readAvailable(output[0]).find(
                      "[ui] NSavePanel | Where shall the pasted files go? | [Cancel] | [Save]"),
            std::string::npos);
        renderer->handleLine("click NSavePanel okButton"); // nothing named yet
        EXPECT_NE(readAvailable(output[0]).find("okButton does not take that now"), std::string::npos);
        renderer->handleLine("type NSavePanel pathField from viewer.txt");
        renderer->handleLine("click NSavePanel okButton");
    });
    NSmartPtr<NString> path;
    panel->runModal(path);
    EXPECT_EQ(text(path), folder + "/from viewer.txt");
    renderer = nullptr;
    close(output[0]);
    close(output[1]);
}

} // namespace
