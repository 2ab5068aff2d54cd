import QtQuick
import QtQuick.Layouts

// The welcome page shown when the client starts. The window connects to the six signals of the
// root object; the title opens the product's web site, every card leaves the page.
Rectangle {
    id: root

    property bool dark: false

    signal onTitle()
    signal onExplore()
    signal onAnalyze()
    signal onPrepare()
    signal onModel()
    signal onPredict()

    readonly property color backgroundColor: dark ? "#1b1d21" : "#f5f7fa"
    readonly property color cardColor: dark ? "#25282e" : "#ffffff"
    readonly property color cardHoverColor: dark ? "#2c3038" : "#ffffff"
    readonly property color borderColor: dark ? "#363a42" : "#e1e5eb"
    readonly property color textColor: dark ? "#eceef2" : "#1d2330"
    readonly property color secondaryTextColor: dark ? "#a3a9b5" : "#5b6475"
    readonly property color accentColor: dark ? "#3fd0b5" : "#0f8f7c"

    color: backgroundColor

    // A quiet wash of colour behind the header.
    Rectangle {
        width: parent.width * 0.9
        height: parent.height * 0.9
        x: parent.width * 0.45
        y: -parent.height * 0.45
        radius: width / 2
        rotation: -18
        opacity: root.dark ? 0.10 : 0.08
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#1fb89e" }
            GradientStop { position: 1.0; color: "#2563eb" }
        }
    }

    ColumnLayout {
        id: content
        anchors.centerIn: parent
        width: Math.min(parent.width - 96, 1160)
        spacing: 0

        RowLayout {
            spacing: 18
            Layout.fillWidth: true

            Image {
                source: "img/logo.svg"
                sourceSize.width: 64
                sourceSize.height: 64
                Layout.preferredWidth: 64
                Layout.preferredHeight: 64
            }

            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true

                Text {
                    id: title
                    text: "Zelvorant AI"
                    color: titleArea.containsMouse ? root.accentColor : root.textColor
                    font.pixelSize: 36
                    font.weight: Font.DemiBold
                    font.underline: titleArea.containsMouse

                    MouseArea {
                        id: titleArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: root.onTitle()
                    }
                }

                Text {
                    text: "Prepare, analyze and model your data, from a quick sample on this computer to the full data on a Cloud Worker."
                    color: root.secondaryTextColor
                    font.pixelSize: 15
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }

        Item { Layout.preferredHeight: 48 }

        Text {
            text: "Where would you like to start?"
            color: root.textColor
            font.pixelSize: 17
            font.weight: Font.Medium
        }

        Item { Layout.preferredHeight: 16 }

        RowLayout {
            spacing: 18
            Layout.fillWidth: true

            WelcomeCard {
                screen: root
                iconSource: "img/explore.svg"
                badgeColor: "#0f8f7c"
                title: "Explore"
                description: "Open files, databases, buckets and the folders of your Cloud Workers."
                onActivated: root.onExplore()
            }
            WelcomeCard {
                screen: root
                iconSource: "img/analyze.svg"
                badgeColor: "#2563eb"
                title: "Analyze"
                description: "Profile columns, chart distributions and get quick statistics and pivots."
                onActivated: root.onAnalyze()
            }
            WelcomeCard {
                screen: root
                iconSource: "img/prepare.svg"
                badgeColor: "#7c4dda"
                title: "Prepare"
                description: "Filter, convert, join and reshape. Every change is a recipe step you can undo."
                onActivated: root.onPrepare()
            }
            WelcomeCard {
                screen: root
                iconSource: "img/model.svg"
                badgeColor: "#d9661f"
                title: "Model"
                description: "Build and compare machine-learning models with AutoML on a Cloud Worker."
                onActivated: root.onModel()
            }
            WelcomeCard {
                screen: root
                iconSource: "img/predict.svg"
                badgeColor: "#c23a6b"
                title: "Predict"
                description: "Apply a registered model to new data and keep the predictions."
                onActivated: root.onPredict()
            }
        }

        Item { Layout.preferredHeight: 40 }

        Text {
            text: "Press Ctrl+O to open a CSV, Excel, JSON, Parquet or worksheet file. The welcome page stays in the Help menu."
            color: root.secondaryTextColor
            font.pixelSize: 13
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
    }
}
