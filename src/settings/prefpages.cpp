/*
 * Builds the pages of the settings dialog, each a thin frame that creates one panel, lays it out
 * over a spacer and forwards on_save to the panel's save. No page catches an exception, so a
 * failed write thrown by a panel passes straight to the caller of on_save. The network page alone
 * does real work in verify: it questions its panel and shows the first problem found. The Cloud
 * page also steers its panel, as each radio choice runs through one method that sets fonts,
 * visibility and two panel flags before the login list is refreshed.
 */
#include "prefpages.h"

#include "forms/ui_form_pref_k8s.h"

#include "zelvorantcore/base/core_conf.h"

#include <QDesktopServices>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QUrl>
#include <QVBoxLayout>

// ---------------------------------------------------------------------------------------------
// SettingsTab

SettingsTab::SettingsTab(QWidget *parent, std::function<void()> on_ui_changed_)
    : SettingsWidget(parent), parent_widget(parent), on_ui_changed(std::move(on_ui_changed_))
{
}

SettingsTab::~SettingsTab() = default;

// Call it once per page, after the panel exists: QWidget refuses a second layout while one is
// installed. The layout takes ownership of the spacer, so a caller must not delete it or hand it
// to another layout. With no alignment the panel may fill its cell; Qt::AlignTop keeps it at its
// preferred height at the top.
void SettingsTab::_lay_out(const QString &object_name, QWidget *panel, QSpacerItem *spacer,
                           Qt::Alignment panel_alignment)
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    // setSizePolicy replaces the whole policy, so the height-for-width flag of the old one is
    // carried over first.
    policy.setHeightForWidth(sizePolicy().hasHeightForWidth());
    setSizePolicy(policy);
    setObjectName(object_name);
    main_vertical_layout = new QVBoxLayout();
    main_vertical_layout->addWidget(panel, 0, panel_alignment);
    main_vertical_layout->addItem(spacer);
    setLayout(main_vertical_layout);
}

// Returns a new item on each call because a layout owns the item it is given; one shared spacer
// would be deleted twice.
static QSpacerItem *expanding_spacer()
{
    return new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Expanding);
}

// ---------------------------------------------------------------------------------------------
// SettingsK8sTab

SettingsK8sTab::SettingsK8sTab(QWidget *parent, std::function<void()> on_ui_changed)
    : SettingsTab(parent, std::move(on_ui_changed))
{
    k8s_conf_widget = new SettingsK8sWidget(this);
    // The order matters from here on: the fonts must be read before _cloud_type_changed applies
    // them, and both need the form of the panel created above.
    _lay_out(QStringLiteral("settings_k8s_tab"), k8s_conf_widget, expanding_spacer());
    _set_option_fonts();
    _create_event_handlers();
    // Sets the starting state by hand, since clicked comes from a user's click and not from a
    // button that is merely checked in the form.
    _cloud_type_changed(ZLV_CLOUD);
}

void SettingsK8sTab::_set_option_fonts()
{
    // The normal font is sampled once, before any radio button is enlarged, and serves as the
    // normal font for all four.
    _regular_option_font = k8s_conf_widget->ui->enterprise_license_radio->font();
    _large_option_font = _regular_option_font;
    // A font sized in pixels reports a point size of -1, and adding 1 would give an invalid size
    // of 0. Such a font only turns bold, while a 10 point font becomes 11 point bold.
    if (_large_option_font.pointSizeF() > 0)
        _large_option_font.setPointSizeF(_large_option_font.pointSizeF() + 1);
    _large_option_font.setBold(true);
}

void SettingsK8sTab::_create_event_handlers()
{
    Ui::FormPrefK8s *ui = k8s_conf_widget->ui.get();
    // Uses clicked rather than toggled, so one choice runs the switch once; toggled would also
    // fire for the button that loses its check.
    connect(ui->zlv_cloud_radio, &QAbstractButton::clicked, this, [this] { _cloud_type_changed(ZLV_CLOUD); });
    connect(ui->enterprise_license_radio, &QAbstractButton::clicked, this,
            [this] { _cloud_type_changed(ENT_CLOUD); });
    connect(ui->aws_mp_radio, &QAbstractButton::clicked, this, [this] { _cloud_type_changed(AWS_CLOUD); });
    connect(ui->local_radio, &QAbstractButton::clicked, this, [this] { _cloud_type_changed(LOCAL_CLOUD); });
    connect(ui->ent_cloud_button, &QAbstractButton::clicked, this, [this] { on_ent_cloud(); });
}

// Derives the whole page state from the selection, so it can be called repeatedly and from any
// previous state. A string that matches none of the four constants hides every header and the
// login group, yet shows the next steps.
void SettingsK8sTab::_cloud_type_changed(const QString &new_selection)
{
    _current_cloud_option = new_selection;
    const bool zlv = new_selection == ZLV_CLOUD;
    const bool ent = new_selection == ENT_CLOUD;
    const bool aws = new_selection == AWS_CLOUD;
    const bool local = new_selection == LOCAL_CLOUD;
    Ui::FormPrefK8s *ui = k8s_conf_widget->ui.get();
    ui->zlv_cloud_radio->setFont(zlv ? _large_option_font : _regular_option_font);
    ui->enterprise_license_radio->setFont(ent ? _large_option_font : _regular_option_font);
    ui->aws_mp_radio->setFont(aws ? _large_option_font : _regular_option_font);
    ui->local_radio->setFont(local ? _large_option_font : _regular_option_font);
    ui->zlv_cloud_header_widget->setVisible(zlv);
    ui->enterprise_license_header_widget->setVisible(ent);
    ui->aws_mp_header_widget->setVisible(aws);
    ui->local_header_widget->setVisible(local);
    ui->next_steps_widget->setVisible(!zlv);
    ui->ent_cloud_button->setVisible(ent);
    ui->aws_button->setVisible(aws);
    ui->container_button->setVisible(local);
    // The two flags differ on purpose: for AWS_CLOUD and LOCAL_CLOUD the default stays true while
    // option_is_zlv_cloud is false; for ENT_CLOUD both are false. Set them before the refresh
    // below, so that the panel's list is rebuilt under the new choice.
    k8s_conf_widget->default_to_zlv_cloud = !ent;
    k8s_conf_widget->option_is_zlv_cloud = zlv;
    k8s_conf_widget->refresh_cluster_list_widget();
    ui->k8s_groupbox->setVisible(zlv || ent);
}

void SettingsK8sTab::on_ent_cloud()
{
    QDesktopServices::openUrl(QUrl(SettingsNodeHomeWidget::CONTACT_US_PAGE_URL));
}

void SettingsK8sTab::on_save()
{
    k8s_conf_widget->save();
}

// ---------------------------------------------------------------------------------------------
// SettingsAWSTab

SettingsAWSTab::SettingsAWSTab(QWidget *parent, std::function<void()> on_ui_changed)
    : SettingsTab(parent, std::move(on_ui_changed))
{
    // The callback goes through a method because the constructor's on_ui_changed parameter hides
    // the member of that name and has already been moved from; the method reads the member.
    cloud_user_widget = new SettingsAWSUserWidget(this, [this] { _cloud_user_list_changed(); });
    // Fixed width and expanding height: the spacer takes up the spare room below the top-aligned
    // panel without asking for more width.
    spacer = new QSpacerItem(5, 5, QSizePolicy::Fixed, QSizePolicy::Expanding);
    _lay_out(QStringLiteral("settings_fleetpage"), cloud_user_widget, spacer, Qt::AlignTop);
    adjustSize();
}

void SettingsAWSTab::_cloud_user_list_changed()
{
    logger.debug(QStringLiteral("Cloud user changed. refreshing..."));
    // Calling an empty std::function throws std::bad_function_call, so a page built without a
    // callback skips the re-fit.
    if (on_ui_changed)
        on_ui_changed();
}

void SettingsAWSTab::on_save()
{
    cloud_user_widget->save();
}

// ---------------------------------------------------------------------------------------------
// SettingsContainerTab

SettingsContainerTab::SettingsContainerTab(QWidget *parent, std::function<void()> on_ui_changed)
    : SettingsTab(parent, std::move(on_ui_changed))
{
    container_conf_widget = new SettingsContainerWidget(this);
    _lay_out(QStringLiteral("settings_container_tab"), container_conf_widget, expanding_spacer());
}

void SettingsContainerTab::on_save()
{
    container_conf_widget->save();
}

// ---------------------------------------------------------------------------------------------
// SettingsMlflowTab, SettingsNetworkTab, SettingsGeneralTab

SettingsMlflowTab::SettingsMlflowTab(QWidget *parent, std::function<void()> on_ui_changed)
    : SettingsTab(parent, std::move(on_ui_changed))
{
    mlflow_conf_widget = new SettingsMlflowWidget(this);
    _lay_out(QStringLiteral("settings_mlflow_tab"), mlflow_conf_widget, expanding_spacer());
}

void SettingsMlflowTab::on_save()
{
    mlflow_conf_widget->save();
}

SettingsNetworkTab::SettingsNetworkTab(QWidget *parent, std::function<void()> on_ui_changed)
    : SettingsTab(parent, std::move(on_ui_changed))
{
    network_widget = new SettingsNetworkWidget(this);
    _lay_out(QStringLiteral("settings_network_tab"), network_widget, expanding_spacer());
}

// Reports one problem at a time, passwords before port: with differing passwords and port 70000
// the user sees only the password message. The panel's save repeats both checks and throws, so a
// save without a prior verify still stores no bad input.
bool SettingsNetworkTab::verify()
{
    const QString problem = !network_widget->passwords_match() ? SettingsNetworkWidget::PASSWORDS_DIFFER
                            : !network_widget->port_valid()    ? SettingsNetworkWidget::PORT_INVALID
                                                               : QString();
    // An empty string stands for "no problem", so both message constants must stay non-empty.
    if (problem.isEmpty())
        return true;
    alertbox->error(problem, {.title = QStringLiteral("Network settings"), .user_error = true});
    return false;
}

void SettingsNetworkTab::on_save()
{
    network_widget->save();
}

SettingsGeneralTab::SettingsGeneralTab(QWidget *parent, std::function<void()> on_ui_changed)
    : SettingsTab(parent, std::move(on_ui_changed))
{
    settings_general_widget = new SettingsGeneralWidget(this);
    _lay_out(QStringLiteral("settings_general_tab"), settings_general_widget, expanding_spacer());
}

void SettingsGeneralTab::on_save()
{
    settings_general_widget->save();
}
