import QtQuick

WelcomeScreen {
    dark: true
}
