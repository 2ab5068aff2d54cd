import QtQuick
import QtQuick.Layouts

// One entry of the welcome page: a coloured badge, a title and a short description. Clicking
// it, or Enter and Space while it has keyboard focus, emits activated().
Rectangle {
    id: card

    required property Item screen
    property alias iconSource: icon.source
    property color badgeColor: "#0f8f7c"
    property string title
    property string description

    signal activated()

    readonly property bool highlighted: area.containsMouse || activeFocus

    Layout.fillWidth: true
    Layout.preferredWidth: 200
    Layout.preferredHeight: 250
    radius: 14
    color: highlighted ? screen.cardHoverColor : screen.cardColor
    border.width: highlighted ? 2 : 1
    border.color: highlighted ? badgeColor : screen.borderColor
    activeFocusOnTab: true

    transform: Translate { y: card.highlighted ? -3 : 0; Behavior on y { NumberAnimation { duration: 120 } } }

    Keys.onReturnPressed: card.activated()
    Keys.onEnterPressed: card.activated()
    Keys.onSpacePressed: card.activated()

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 22
        spacing: 12

        Rectangle {
            Layout.preferredWidth: 52
            Layout.preferredHeight: 52
            radius: 14
            color: card.badgeColor

            Image {
                id: icon
                anchors.centerIn: parent
                sourceSize.width: 30
                sourceSize.height: 30
            }
        }

        Text {
            text: card.title
            color: card.screen.textColor
            font.pixelSize: 19
            font.weight: Font.DemiBold
            Layout.topMargin: 6
        }

        Text {
            text: card.description
            color: card.screen.secondaryTextColor
            font.pixelSize: 13
            lineHeight: 1.2
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
    }

    Text {
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 22
        text: "Start  \u2192"
        color: card.highlighted ? card.badgeColor : card.screen.secondaryTextColor
        font.pixelSize: 13
        font.weight: Font.Medium
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: card.activated()
    }
}
