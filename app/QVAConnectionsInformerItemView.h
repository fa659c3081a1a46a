#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "platform/ui/NUiGeometry.h"

class NArray;
class NNotification;
class NString;
class NUiButton;
class NUiColor;
class NUiImageView;
class NUiLabel;
class NUiListRow;

// Microseconds of the monotonic clock; the informer's rows read it through
// this so a test can set the time.
using QVAMonotonicClock = std::function<int64_t()>;

// One row of the connections informer: a list row keyed by the connection's
// session id, with the user's picture, four lines of labels and the action
// buttons. The row's layout is kept as fields: line heights (the second and
// third lines collapse to 0) and the margins between them give the row's
// height and the frames of its controls. Main thread only.
class QVAConnectionsInformerItemView : public NObject {
    N_CLASS(QVAConnectionsInformerItemView, NObject)
public:
    // Heights of the lines and margins, in points.
    static constexpr double kTopMargin = 10;
    static constexpr double kLineSpacing = 2;
    static constexpr double kBottomMargin = 12;
    static constexpr double kNameLineHeight = 17;
    static constexpr double kEmailLineHeight = 16;
    static constexpr double kSessionNameLineHeight = 14;
    static constexpr double kTypeLineHeight = 14;
    static constexpr double kIconSize = 32;
    static constexpr double kRowWidth = 300;

    // A row with identifier `sessionId`, showing the generic user icon.
    static void create(NString* sessionId, QVAMonotonicClock clock, NSmartPtr<QVAConnectionsInformerItemView>& out);
    ~QVAConnectionsInformerItemView() override;

    NUiListRow* row() const { return m_row.get(); }

    void setupButtonsWithAvailableActions(NArray* actions, bool isOwnSession);
    // The action table: picture name (null for an unknown action), tool tip
    // and button state.
    static void imageForAction(NString* action, NSmartPtr<NString>& out);
    static void tooltipForAction(NString* action, NSmartPtr<NString>& out);
    static int64_t stateForAction(NString* action);
    // Action name -> its button, in the order made.
    const std::map<std::string, NSmartPtr<NUiButton>>& actionButtonsMap() const { return m_actionButtonsMap; }
    // The action whose button is `button`, or an empty text.
    std::string actionForButton(NUiButton* button) const;

    NUiLabel* nameLabel() const { return m_nameLabel.get(); }
    NUiLabel* machineUIDLabel() const { return m_machineUIDLabel.get(); }
    NUiLabel* emailLabel() const { return m_emailLabel.get(); }
    NUiLabel* sessionNameLabel() const { return m_sessionNameLabel.get(); }
    NUiLabel* typeLabel() const { return m_typeLabel.get(); }
    NUiLabel* durationLabel() const { return m_durationLabel.get(); }
    NUiImageView* iconView() const { return m_iconView.get(); }

    // Both in microseconds; shows the time at once.
    void setConnectTS(int64_t connectTS, int64_t oldSessionsDuration);
    void updateDuration();
    // "%llu:%02d:%02d" for a number of seconds (hours not wrapped).
    static std::string formatDuration(uint64_t seconds);

    bool haveSeparator() const { return m_haveSeparator; }
    void setHaveSeparator(bool haveSeparator) { m_haveSeparator = haveSeparator; }
    void setHaveUsername(bool haveUsername);
    void setHaveSessionName(bool haveSessionName);
    // A null picture changes nothing.
    void setUserImage(NObject* image);
    bool haveUserImage() const { return m_haveUserImage; }
    // The generic icon (while no user picture is shown) and the secondary
    // lines' colour, for the appearance of the moment; run again at every
    // change of the appearance.
    void updateColors();
    void viewDidChangeEffectiveAppearance(NNotification* notification);

    // What drawing the row adds after its controls: the separator line
    // from (8, 1) to (width - 8, 1) in the theme's separator colour, when
    // the row has one (an empty list otherwise).
    struct Line {
        NUiRect line; // from (x, y) to (x + width, y)
        NSmartPtr<NUiColor> color;
    };
    void drawRect(double width, std::vector<Line>& out);

    // The row's height from its lines: 59 points with lines 2 and 3 collapsed.
    double height() const;
    double emailHeight() const { return m_emailHeight; }
    double sessionNameHeight() const { return m_sessionNameHeight; }
    // Sets the controls' frames for the row's width and height.
    void layout();

private:
    QVAConnectionsInformerItemView(NString* sessionId, QVAMonotonicClock clock);

    NSmartPtr<NUiListRow> m_row;
    NSmartPtr<NUiImageView> m_iconView;
    NSmartPtr<NUiLabel> m_nameLabel;
    NSmartPtr<NUiLabel> m_machineUIDLabel;
    NSmartPtr<NUiLabel> m_emailLabel;
    NSmartPtr<NUiLabel> m_sessionNameLabel;
    NSmartPtr<NUiLabel> m_typeLabel;
    NSmartPtr<NUiLabel> m_durationLabel;
    double m_emailHeight = 0;
    double m_sessionNameHeight = 0;
    std::map<std::string, NSmartPtr<NUiButton>> m_actionButtonsMap;
    std::vector<std::string> m_actionOrder;
    int64_t m_connectTS = 0;
    int64_t m_oldSessionsDuration = 0;
    bool m_haveSeparator = false;
    bool m_haveUserImage = false;
    QVAMonotonicClock m_clock;
};
