// The launch dialogs' shared behaviour, the Kubernetes and AWS launch dialogs, and worker naming.
#include "cloud/fleetcommon.h"
#include "cloud/fleetforms.h"

#include "foundation/modalseam.h"
#include "foundation/shared.h"

#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/cloud/user_node_conf.h"

#include "../testsupport/logcapture.h"

#include <QTest>

namespace {

const QString PREFIX = InstanceTemplate::IMAGE_PREFIX;

// Both versions default to the app's own, so a template made without them passes the version check
// and raises no warning. An empty friendly name falls back to the id.
InstanceTemplatePtr make_template(const QString &id, const QString &min_version = AppDef::APP_VERSION,
                                  const QString &rec_version = AppDef::APP_VERSION, bool gpu = false,
                                  int year = 2024, const QString &friendly_name = {})
{
    auto t = std::make_shared<InstanceTemplate>();
    t->instance_template_id = id;
    t->friendly_name = friendly_name.isEmpty() ? id : friendly_name;
    t->min_app_version = min_version;
    t->rec_app_version = rec_version;
    t->is_gpu = gpu;
    // Templates of the same year get the same creation time, which aws_defaults_and_templates uses
    // to check how a tie is ordered.
    t->created_date = QDateTime(QDate(year, 1, 1), QTime(0, 0));
    return t;
}

// The CPU count is a QVariant because the Kubernetes dialog shows it in the form it was given: the
// integer 2 reads "2 CPUs" and the double 2.0 reads "2.0 CPUs".
CloudInstanceTypeDefPtr make_type(const QString &name, bool is_default = false, QVariant cpus = 2,
                                  double memory = 8.0)
{
    auto t = std::make_shared<CloudInstanceTypeDef>();
    t->instance_type = name;
    t->is_default = is_default;
    t->cpu_cores = cpus;
    t->memory_gb = memory;
    t->cloud = QStringLiteral("K8S");
    return t;
}

QPushButton *ok_button(QDialogButtonBox *box)
{
    return box->button(QDialogButtonBox::Ok);
}

// Built once at program start and shared by the tests, which only pass them to dialogs.
const CloudRegionPtr k8s_region = std::make_shared<CloudRegion>(CloudRegion::K8S, QStringLiteral("svc"));
const CloudRegionPtr aws_region = std::make_shared<AWSRegion>(QStringLiteral("eu-west-1"));

} // namespace

// The tests build a launch dialog without showing it, drive its widgets or call its handlers, and
// compare the texts, the result and the stored settings. The settings are global and outlive a
// test, so init() has to put back the ones the tests rely on. A function ending in _data supplies
// the rows for the test of the same name.
class TstFleetCommon : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again before each data row. The number 4
    // makes Worker-5 the next suggested name, which many checks expect. DEBUG is reset because
    // aws_type_lists changes it and does not restore it.
    void init()
    {
        QVERIFY(core_conf_glbl().set_cloud__latest_node_number(4).success);
        QVERIFY(user_node_conf_glbl().set_user_settings__auto_shut_down_minutes(90).success);
        CoreDef::DEBUG = false;
    }

    // ---- naming ----

    void auto_names_data()
    {
        // The stored counter is the last number used, so the suggested name shows one more: 41
        // gives Worker-42.
        QTest::addColumn<int>("counter");
        QTest::addColumn<QString>("name");
        QTest::newRow("first") << 0 << "Worker-1";
        QTest::newRow("later") << 41 << "Worker-42";
    }
    void auto_names()
    {
        QFETCH(int, counter);
        QFETCH(QString, name);
        QVERIFY(core_conf_glbl().set_cloud__latest_node_number(counter).success);
        QCOMPARE(WorkerNodeNamer::get_auto_node_name(), name);
        QCOMPARE(WorkerNodeNamer::get_auto_node_name(), name); // reading does not count
        // This call moves the counter on and returns the new value, the same number the suggested
        // name showed.
        QCOMPARE(core_conf_glbl().increment_cloud_latest_node_number(), counter + 1);
    }

    // ---- automatic shutdown ----

    void shutdown_minutes_stored_on_ok_data()
    {
        // The value -1 means no automatic shutdown. It is stored for an unchecked box and for a
        // text that is not a positive whole number written in digits alone, so a leading blank or
        // a fraction is refused while 007 reads as 7.
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("stored");
        QTest::newRow("minutes") << true << "45" << 45;
        QTest::newRow("leading zeros") << true << "007" << 7;
        QTest::newRow("box unchecked") << false << "45" << -1;
        QTest::newRow("empty") << true << "" << -1;
        QTest::newRow("blank before") << true << " 45" << -1;
        QTest::newRow("negative") << true << "-5" << -1;
        QTest::newRow("fraction") << true << "1.5" << -1;
        QTest::newRow("zero means never") << true << "0" << -1;
        // The text is above 2147483647, the largest 32-bit int, and must end as -1 rather than as
        // a wrapped number.
        QTest::newRow("too large") << true << "99999999999" << -1;
    }
    void shutdown_minutes_stored_on_ok()
    {
        QFETCH(bool, checked);
        QFETCH(QString, text);
        QFETCH(int, stored);
        K8sLaunchDialog dialog(nullptr, k8s_region, QList{make_template(PREFIX + ":23.3.3")},
                               QList{make_type(QStringLiteral("small"))});
        dialog.ui->auto_shutdown_check->setChecked(checked);
        // setText bypasses any validator on the field, so texts a user might be unable to type
        // still reach the dialog's own parsing.
        dialog.ui->auto_shutdown_line_edit->setText(text);
        dialog.ui->button_box->button(QDialogButtonBox::Ok)->click();
        // Unusable minutes do not hold the dialog back: it is accepted all the same, with -1
        // stored.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(user_node_conf_glbl().user_settings__auto_shut_down_minutes(), stored);
    }

    // A setting of 0 or below leaves the box unchecked, and the field then proposes 90 instead of
    // showing the raw value. That 90 comes from the dialog, because the test overwrites the one
    // written by init() before the dialog is built.
    void shutdown_setting_shown_data()
    {
        QTest::addColumn<int>("setting");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("minutes");
        QTest::newRow("120") << 120 << true << "120";
        QTest::newRow("never") << -1 << false << "90";
        QTest::newRow("zero") << 0 << false << "90";
    }
    void shutdown_setting_shown()
    {
        QFETCH(int, setting);
        QFETCH(bool, checked);
        QFETCH(QString, minutes);
        QVERIFY(user_node_conf_glbl().set_user_settings__auto_shut_down_minutes(setting).success);
        K8sLaunchDialog dialog(nullptr, k8s_region, QList{make_template(PREFIX + ":23.3.3")},
                               QList{make_type(QStringLiteral("small"))});
        QCOMPARE(dialog.ui->auto_shutdown_check->isChecked(), checked);
        QCOMPARE(dialog.ui->auto_shutdown_line_edit->text(), minutes);
        // Cancel stores nothing.
        dialog.ui->auto_shutdown_line_edit->setText(QStringLiteral("5"));
        dialog.ui->button_box->button(QDialogButtonBox::Cancel)->click();
        QCOMPARE(user_node_conf_glbl().user_settings__auto_shut_down_minutes(), setting);
    }

    // ---- version check ----

    void version_check_data()
    {
        // The expected texts name 23.3.3 as the app's version. Versions are compared number by
        // number: 23.3.10 is newer than 23.3.3, although it would sort before it as text.
        QTest::addColumn<QString>("min_version");
        QTest::addColumn<QString>("rec_version");
        QTest::addColumn<bool>("ok_enabled");
        QTest::addColumn<QString>("warning"); // empty: hidden
        QTest::newRow("same versions") << "23.3.3" << "23.3.3" << true << "";
        QTest::newRow("recommended newer")
            << "23.3.3" << "23.3.10" << true
            << "A new Zelvorant AI Cloud Worker version is available\nYour App version : 23.3.3 \nRecommended App "
               "version : 23.3.10 \nPlease consider upgrading your app to the latest version";
        // Only the minimum version locks OK. Here 23.4.0 is above the app's 23.3.3, so the button
        // is disabled even though the recommended version is not newer.
        QTest::newRow("required newer")
            << "23.4.0" << "23.3.3" << false
            << "A new Cloud Worker version is available but not compatible with your app\nCurrent App version : "
               "23.3.3\nMin required App version : 23.4.0 \nPlease upgrade your app, or choose an older Cloud Worker "
               "version";
        // An empty minimum cannot be parsed, so the check gives up: it logs an error, leaves OK
        // enabled and shows no warning, although the recommended 99 is newer than the app.
        QTest::newRow("unreadable") << "" << "99" << true << "";
    }
    void version_check()
    {
        QFETCH(QString, min_version);
        QFETCH(QString, rec_version);
        QFETCH(bool, ok_enabled);
        QFETCH(QString, warning);
        // The capture starts before the dialog is built, because the messages counted at the end
        // are logged during construction.
        LogCapture log;
        // The image tag 23.9.9 is newer than the app in each row, yet the first row expects no
        // warning: the check goes by the template's two version fields and not by its tag.
        K8sLaunchDialog dialog(nullptr, k8s_region, QList{make_template(PREFIX + ":23.9.9", min_version, rec_version)},
                               QList{make_type(QStringLiteral("small"))});
        QCOMPARE(ok_button(dialog.ui->button_box)->isEnabled(), ok_enabled);
        // isVisibleTo tells whether the label would show if the dialog did. isVisible would be
        // false for every widget here, since the dialog is never shown.
        QCOMPARE(dialog.ui->instance_template_warning_label->isVisibleTo(&dialog), !warning.isEmpty());
        if (!warning.isEmpty()) {
            QCOMPARE(dialog.ui->instance_template_warning_label->text(), warning);
            // The warning opened the advanced area it lies in.
            QVERIFY(dialog.advanced_options_on());
            QVERIFY(dialog.ui->advanced_options_widget->isVisibleTo(&dialog));
        } else {
            QVERIFY(!dialog.advanced_options_on());
        }
        QCOMPARE(log.count(QStringLiteral("error: Unable to parse and compare versions.")),
                 min_version.isEmpty() ? 2 : 0); // construction runs the check twice
    }

    void incompatible_version_cannot_be_launched()
    {
        // The first template needs version 24.0 and is current at the start, so the dialog opens
        // locked. The second takes the app's own version and is compatible.
        K8sLaunchDialog dialog(nullptr, k8s_region,
                               QList{make_template(PREFIX + ":24.1.0", QStringLiteral("24.0")),
                                     make_template(PREFIX + ":23.3.3")},
                               QList{make_type(QStringLiteral("small")), make_type(QStringLiteral("big"))});
        QVERIFY(!ok_button(dialog.ui->button_box)->isEnabled());
        // Choosing a size leaves the lock in place.
        dialog.ui->instance_type_combo->setCurrentIndex(1);
        QVERIFY(!ok_button(dialog.ui->button_box)->isEnabled());
        // Even when OK is pressed anyway, the dialog refuses it.
        ModalScript script;
        // The handler is called directly because click() does nothing on a disabled button. The
        // script is created first so that it catches the message this opens.
        dialog._on_ok();
        QCOMPARE(script.count(), 1);
        QVERIFY(script.last().text.startsWith(QStringLiteral("A new Cloud Worker version is available but not compatible")));
        // A dialog's result is Rejected from the start, so this shows that it was not accepted,
        // not that it was closed.
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        // A compatible version frees it; the warning goes and the area stays open.
        dialog.ui->instance_template_combobox->setCurrentIndex(1);
        QVERIFY(ok_button(dialog.ui->button_box)->isEnabled());
        QVERIFY(!dialog.ui->instance_template_warning_label->isVisibleTo(&dialog));
        QVERIFY(dialog.advanced_options_on());
    }

    void advanced_area_toggles()
    {
        K8sLaunchDialog dialog(nullptr, k8s_region, QList{make_template(PREFIX + ":23.3.3")}, QList{make_type("s")});
        QVERIFY(!dialog.ui->advanced_options_widget->isVisibleTo(&dialog));
        // The area opens on the press itself: arrow and visibility are checked before the button
        // is released. The release that follows ends the first press, so the next one counts as a
        // new press.
        QTest::mousePress(dialog.ui->advanced_button, Qt::LeftButton);
        QCOMPARE(dialog.ui->advanced_button->arrowType(), Qt::DownArrow);
        QVERIFY(dialog.ui->advanced_options_widget->isVisibleTo(&dialog));
        QTest::mouseRelease(dialog.ui->advanced_button, Qt::LeftButton);
        QTest::mousePress(dialog.ui->advanced_button, Qt::LeftButton);
        QCOMPARE(dialog.ui->advanced_button->arrowType(), Qt::RightArrow);
        QVERIFY(!dialog.ui->advanced_options_widget->isVisibleTo(&dialog));
    }

    // ---- Kubernetes dialog ----

    void k8s_template_texts_data()
    {
        // After the prefix, "-name" gives the extension and ":tag" the version. For
        // "-abC:2.5.1-RC" the extension stays abC, while the text shows it as Abc and the version
        // as 2.5.1rc. An image without the prefix is shown unchanged.
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("extension");
        QTest::newRow("foreign image") << "other/image:1.0" << "other/image:1.0" << "";
        QTest::newRow("core") << PREFIX + ":2.5.1" << "Core v2.5.1" << "";
        QTest::newRow("extension") << PREFIX + "-snowflake:2.5.1" << "Core + Snowflake v2.5.1" << "snowflake";
        QTest::newRow("unknown extension") << PREFIX + "-abC:2.5.1-RC" << "Core + Abc v2.5.1rc" << "abC";
        // Without a tag the name still appears in the text, but no extension is set, so the
        // suggested worker name stays Worker-5.
        QTest::newRow("no version tag") << PREFIX + "-abc" << "Core + Abc" << "";
    }
    void k8s_template_texts()
    {
        QFETCH(QString, id);
        QFETCH(QString, text);
        QFETCH(QString, extension);
        LogCapture log;
        K8sLaunchDialog dialog(nullptr, k8s_region, QList{make_template(id)}, QList{make_type("s")});
        QCOMPARE(dialog.ui->instance_template_combobox->itemText(0), text);
        // An unset extension and an empty one count as equal here, which lets the rows write both
        // as an empty text.
        QCOMPARE(dialog.extension.value_or(QString()), extension);
        QCOMPARE(dialog.ui->feature_summary_label->isVisibleTo(&dialog), !extension.isEmpty());
        // The extension goes into the worker's name as written in the id, not as displayed: abC
        // gives Worker-abC-5. The 5 follows from the 4 stored by init().
        QCOMPARE(dialog.entered_name(), extension.isEmpty() ? QStringLiteral("Worker-5")
                                                            : QStringLiteral("Worker-%1-5").arg(extension));
        if (extension == QLatin1String("snowflake"))
            QCOMPARE(dialog.ui->feature_summary_label->text(), QStringLiteral("&bull; Snowflake connectivity"));
        // The searched text stops at "ab" so that it fits both spellings used in the rows, abC and
        // abc.
        if (text.contains(QLatin1String("Abc")))
            QVERIFY(log.count(QStringLiteral("Could not get friendly name for ab")) >= 1);
    }

    void k8s_sizes_data()
    {
        QTest::addColumn<QList<CloudInstanceTypeDefPtr>>("types");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("details");
        QTest::addColumn<bool>("ok_enabled");
        QTest::newRow("none flagged: first") << QList{make_type("a"), make_type("b")} << "a"
                                             << "&bull; 2 CPUs<br/>&bull; 8GB Memory" << true;
        // The first and the fourth size are flagged, and the later flag wins. The double 2.0 keeps
        // its decimal in the CPU line, whereas a memory of 8.0 in the row above is shown as 8GB.
        QTest::newRow("two flagged: later")
            << QList{make_type("a", true), make_type("b", false, 2.0, 0.5), make_type("c", false), make_type("b", true, 2.0, 0.5)}
            << "b" << "&bull; 2.0 CPUs<br/>&bull; 0.5GB Memory" << true;
        // The larger capacity entry is added to the sizes whatever their number, so an empty list
        // still gives the combo box one entry, which is then current.
        QTest::newRow("empty list: larger capacity only")
            << QList<CloudInstanceTypeDefPtr>{} << "Larger capacity" << K8sLaunchDialog::larger_capacity_message() << true;
    }
    void k8s_sizes()
    {
        QFETCH(QList<CloudInstanceTypeDefPtr>, types);
        QFETCH(QString, current);
        QFETCH(QString, details);
        QFETCH(bool, ok_enabled);
        K8sLaunchDialog dialog(nullptr, k8s_region, QList{make_template(PREFIX + ":23.3.3")}, types);
        QCOMPARE(dialog.ui->instance_type_combo->currentText(), current);
        // Counting from the end finds the added entry for a list of any length; with no sizes it
        // is index 0.
        QCOMPARE(dialog.ui->instance_type_combo->itemText(dialog.ui->instance_type_combo->count() - 1),
                 K8sLaunchDialog::USE_LARGER_CAPACITY);
        QCOMPARE(dialog.ui->instance_details_label->text(), details);
        // The version check runs last at construction and enables OK for a compatible template.
        QCOMPARE(ok_button(dialog.ui->button_box)->isEnabled(), ok_enabled);
        // With no sizes the current entry is the larger capacity one, which carries no size to
        // compare.
        if (!types.isEmpty()) {
            // Shared pointers are compared, so the dialog must return the very object held by the
            // current entry and not an equal one.
            QCOMPARE(dialog.selected_instance_type(), dialog.ui->instance_type_combo->currentData().value<CloudInstanceTypeDefPtr>());
            QVERIFY(dialog.selected_instance_type()->instance_type == current);
        }
    }

    void k8s_larger_capacity_is_refused()
    {
        K8sLaunchDialog dialog(nullptr, k8s_region,
                               QList{make_template(PREFIX + ":23.3.3"), make_template(PREFIX + "-hive:23.3.3")},
                               QList{make_type("a")});
        // With a single size in the list, index 1 is the larger capacity entry.
        dialog.ui->instance_type_combo->setCurrentIndex(1);
        QVERIFY(!ok_button(dialog.ui->button_box)->isEnabled());
        QCOMPARE(dialog.ui->instance_details_label->text(), K8sLaunchDialog::larger_capacity_message());
        QVERIFY(!dialog.selected_instance_type());
        // Another template enables OK again, but OK still wants a size.
        dialog.ui->instance_template_combobox->setCurrentIndex(1);
        QVERIFY(ok_button(dialog.ui->button_box)->isEnabled());
        // The dialog read 90 when it was built, and its field still holds that. With 33 stored
        // now, a refused OK that wrote the minutes anyway would turn the setting back to 90.
        QVERIFY(user_node_conf_glbl().set_user_settings__auto_shut_down_minutes(33).success);
        ModalScript script;
        ok_button(dialog.ui->button_box)->click();
        QCOMPARE(script.count(), 1);
        QCOMPARE(script.last().text, QStringLiteral("Please select cloud worker type"));
        // The refusal leaves the choice as it was; the dialog does not fall back to a real size by
        // itself.
        QCOMPARE(dialog.ui->instance_type_combo->currentText(), K8sLaunchDialog::USE_LARGER_CAPACITY);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(user_node_conf_glbl().user_settings__auto_shut_down_minutes(), 33);
        // A real size after all: OK accepts.
        dialog.ui->instance_type_combo->setCurrentIndex(0);
        QVERIFY(ok_button(dialog.ui->button_box)->isEnabled());
        ok_button(dialog.ui->button_box)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    void k8s_extras()
    {
        // Two templates carry the hive extension, and the first of them in the list has to be the
        // one picked.
        const auto first_hive = make_template(PREFIX + "-hive:23.3.3");
        const QList templates{make_template(PREFIX + ":23.3.3"), first_hive, make_template(PREFIX + "-hive:23.3.2")};
        // The flag before the extension switches the subtitle's highlight off. It is on when left
        // out, as the dialog named highlighted shows further down.
        K8sLaunchDialog requested(nullptr, k8s_region, templates, QList{make_type("a")}, QStringLiteral("Needs Hive"),
                                  false, QStringLiteral("hive"));
        QCOMPARE(requested.selected_instance_template(), first_hive);
        QCOMPARE(requested.entered_name(), QStringLiteral("Worker-hive-5"));
        QVERIFY(requested.ui->subtitle_label->isVisibleTo(&requested));
        QCOMPARE(requested.ui->subtitle_label->text(), QStringLiteral("Needs Hive"));
        QVERIFY(requested.ui->subtitle_label->styleSheet().isEmpty()); // not highlighted

        // A typed name gives way to the suggestion when the template changes.
        requested.ui->name_edit->setText(QStringLiteral("mine"));
        requested.ui->instance_template_combobox->setCurrentIndex(0);
        QCOMPARE(requested.entered_name(), QStringLiteral("Worker-5"));
        QVERIFY(!requested.extension);
        QVERIFY(!requested.ui->feature_title_label->isVisibleTo(&requested));

        // An extension that no template carries leaves the first template current. An empty
        // subtitle hides its label even with the highlight switched on.
        K8sLaunchDialog plain(nullptr, k8s_region, templates, QList{make_type("a")}, QString(), true,
                              QStringLiteral("nothing"));
        QVERIFY(!plain.ui->subtitle_label->isVisibleTo(&plain));
        QCOMPARE(plain.ui->instance_template_combobox->currentIndex(), 0);

        K8sLaunchDialog highlighted(nullptr, k8s_region, templates, QList{make_type("a")}, QStringLiteral("Hi"));
        QVERIFY(highlighted.ui->subtitle_label->styleSheet().contains(QStringLiteral("font-weight: bold")));

        // Without templates nothing passes the version check, so OK stays disabled. An empty list
        // of sizes alone, as in k8s_sizes, leaves it enabled.
        K8sLaunchDialog empty(nullptr, k8s_region, std::nullopt, std::nullopt);
        QVERIFY(!empty.selected_instance_template());
        QCOMPARE(empty.ui->instance_details_label->text(), QStringLiteral("Cloud Worker not available"));
        QVERIFY(!ok_button(empty.ui->button_box)->isEnabled());
    }

    // ---- AWS dialog ----

    void aws_defaults_and_templates()
    {
        const auto cpu_old = make_template("cpu-old", "23.3.3", "23.3.3", false, 2022, "CPU old");
        const auto cpu_new = make_template("cpu-new", "23.3.3", "23.3.3", false, 2024, "CPU new");
        const auto cpu_same_date = make_template("cpu-same", "23.3.3", "23.3.3", false, 2024, "CPU same date");
        const auto gpu = make_template("gpu", "23.3.3", "23.3.3", true, 2023, "GPU");
        // The two sizes differ so that the disk field reveals which default it took. They are
        // stored before the dialog exists because it fills that field when it is built.
        QVERIFY(core_conf_glbl().set_cloud__default_cpu_node_disk_size(120).success);
        QVERIFY(core_conf_glbl().set_cloud__default_gpu_node_disk_size(250).success);
        CloudLaunchDialog dialog(nullptr, aws_region, QList{cpu_old, cpu_new, gpu, cpu_same_date});
        QCOMPARE(dialog.ui->instance_family_combo->currentText(), QStringLiteral("General purpose"));
        QCOMPARE(dialog.selected_cloud_instance_type_def()->instance_type, QStringLiteral("m5.large"));
        QCOMPARE(dialog.ui->disk_size_edit->text(), QStringLiteral("120"));
        QStringList offered;
        for (int i = 0; i < dialog.ui->instance_template_combobox->count(); ++i)
            offered << dialog.ui->instance_template_combobox->itemText(i);
        // Templates are offered newest first, and those of the same date keep the order they were
        // passed in: cpu_new comes before cpu_same_date, and cpu_old from 2022 is last. The GPU
        // template is left out because m5.large has no GPU.
        QCOMPARE(offered, (QStringList{"CPU new", "CPU same date", "CPU old"}));
        QCOMPARE(dialog.selected_instance_template(), cpu_new);
        QCOMPARE(dialog.entered_name(), QStringLiteral("Worker-5"));

        // A GPU family: GPU templates only, and the GPU disk size replaces a typed one.
        dialog.ui->disk_size_edit->setText(QStringLiteral("7"));
        // findText returns -1 for an unknown text, and that index would clear the combo box, so
        // the family has to be spelled as the dialog lists it.
        dialog.ui->instance_family_combo->setCurrentIndex(dialog.ui->instance_family_combo->findText("GPU"));
        QVERIFY(dialog.selected_cloud_instance_type_def()->gpu_cores > 0);
        QCOMPARE(dialog.ui->instance_template_combobox->count(), 1);
        QCOMPARE(dialog.selected_instance_template(), gpu);
        QCOMPARE(dialog.entered_disk_size(), std::optional<int>(250));

        // The disk field takes whole numbers up to 999.
        dialog.ui->disk_size_edit->clear();
        // Simulated keys pass through the field's input check as typing does: 1, 2 and 3 are
        // taken, 4 and 5 would go past 999, and x is no digit. setText would skip that check.
        QTest::keyClicks(dialog.ui->disk_size_edit, QStringLiteral("12345x"));
        QCOMPARE(dialog.ui->disk_size_edit->text(), QStringLiteral("123"));
        dialog.ui->disk_size_edit->clear();
        // An empty field gives no value at all rather than 0, which lets OK tell a missing size
        // from an entered one.
        QVERIFY(!dialog.entered_disk_size());
    }

    void aws_type_lists_data()
    {
        // Names that begin with "local", in upper or lower case, must be missing from the list.
        // Among the others m5.large is preferred wherever it stands, and without it the first
        // entry is current.
        QTest::addColumn<bool>("debug");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("current");
        QTest::newRow("m5.large is the default") << false << QStringList{"t3.small", "m5.large", "local-1"}
                                                 << QStringList{"t3.small", "m5.large"} << "m5.large";
        QTest::newRow("no default: the first") << false << QStringList{"c5.xlarge", "LOCAL-x", "r5.large"}
                                               << QStringList{"c5.xlarge", "r5.large"} << "c5.xlarge";
        // With DEBUG on, t3.small counts as a default as well, and the later of the two wins. The
        // first row has both names too, but with DEBUG off its m5.large is chosen.
        QTest::newRow("debug: the later of the two") << true << QStringList{"m5.large", "t3.small"}
                                                     << QStringList{"m5.large", "t3.small"} << "t3.small";
    }
    void aws_type_lists()
    {
        QFETCH(bool, debug);
        QFETCH(QStringList, names);
        QFETCH(QStringList, listed);
        QFETCH(QString, current);
        CloudLaunchDialog dialog(nullptr, aws_region, {});
        // Set after the dialog is built, so the flag acts only on the list loaded below; init()
        // switches it off again before the next row.
        CoreDef::DEBUG = debug;
        QList<CloudInstanceTypeDefPtr> types;
        for (const QString &name : names) {
            auto type = make_type(name);
            // A local type gets its own name as its cloud, replacing the K8S that make_type fills
            // in, and the rest become AWS types.
            type->cloud = name.startsWith(QLatin1String("local"), Qt::CaseInsensitive) ? name : QStringLiteral("AWS");
            types << type;
        }
        // Loading the list directly replaces the types of the dialog's first family, so the
        // expected names do not depend on the dialog's own catalogue.
        dialog._load_instance_types(types);
        QStringList shown;
        for (int i = 0; i < dialog.ui->instance_type_combo->count(); ++i)
            shown << dialog.ui->instance_type_combo->itemData(i).value<CloudInstanceTypeDefPtr>()->instance_type;
        QCOMPARE(shown, listed);
        QCOMPARE(dialog.selected_cloud_instance_type_def()->instance_type, current);
    }

    void aws_type_texts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("power");
        QTest::addColumn<int>("gpus");
        QTest::addColumn<double>("memory");
        QTest::addColumn<int>("ssd");
        QTest::addColumn<QString>("network");
        QTest::addColumn<QString>("text");
        // A network value with a leading "~" is a peak rate and reads "Up to 10Gb"; a plain number
        // is shown as it is. Lines for GPUs and SSD storage are left out when their count or size
        // is 0.
        QTest::newRow("plain") << "m5.large" << 1.0 << 0 << 8.0 << 0 << "~10"
                               << "<ul><li><b>1x power m5.large</b></li><li>4 Intel vCPUs</li><li>8GB Memory</li>"
                                  "<li>Up to 10Gb network bandwidth</li></ul>";
        // The power of exactly 4.0 still gives plain "temporary SSD storage"; the last row, with
        // 4.5, expects "fast & temporary". One GPU is written in the singular.
        QTest::newRow("one A10, slow ssd") << "g5.xlarge" << 4.0 << 1 << 0.5 << 250 << "25"
                                           << "<ul><li><b>4x power g5.xlarge</b></li><li>4 Intel vCPUs</li><li>1 Nvidia "
                                              "A10 GPU</li><li>0.5GB Memory</li><li>250GB temporary SSD storage</li>"
                                              "<li>25Gb network bandwidth</li></ul>";
        // No model is known for the GPUs of x9.big, so its place in the line stays empty and three
        // blanks separate the 4 from "GPUs".
        QTest::newRow("four unknown GPUs, fast ssd")
            << "x9.big" << 2.5 << 4 << 16.0 << 100 << "40"
            << "<ul><li><b>2.5x power x9.big</b></li><li>4 Intel vCPUs</li><li>4   GPUs</li><li>16GB Memory</li>"
               "<li>100GB temporary SSD storage</li><li>40Gb network bandwidth</li></ul>";
        QTest::newRow("fast ssd above power 4")
            << "p3.8xlarge" << 4.5 << 2 << 244.0 << 900 << "10"
            << "<ul><li><b>4.5x power p3.8xlarge</b></li><li>4 Intel vCPUs</li><li>2 Nvidia V100 GPUs</li>"
               "<li>244GB Memory</li><li>900GB fast & temporary SSD storage</li><li>10Gb network bandwidth</li></ul>";
    }
    void aws_type_texts()
    {
        QFETCH(QString, name);
        QFETCH(double, power);
        QFETCH(int, gpus);
        QFETCH(double, memory);
        QFETCH(int, ssd);
        QFETCH(QString, network);
        QFETCH(QString, text);
        auto type = make_type(name, false, 4, memory);
        type->power = power;
        type->gpu_cores = gpus;
        type->local_ssd = ssd;
        type->network = network;
        QCOMPARE(CloudLaunchDialog::_get_instance_type_text(*type, true), text);
        // Without the second argument the function gives the short one-line form, with the power
        // in its shortest notation and a blank at the end: 1.0 and m5.large give "1x | m5.large ".
        QCOMPARE(CloudLaunchDialog::_get_instance_type_text(*type),
                 QString::number(power, 'g', QLocale::FloatingPointShortest) + QStringLiteral("x | ") + name + ' ');
    }

    void aws_ok_checks()
    {
        // The only template is for types without a GPU, so choosing the GPU family leaves nothing
        // to launch. One dialog then goes through three refusals, each with its own message,
        // before it is accepted.
        const auto cpu = make_template("cpu", "23.3.3", "23.3.3", false, 2024);
        CloudLaunchDialog dialog(nullptr, aws_region, QList{cpu});
        ModalScript script;

        // A family without templates for its types.
        dialog.ui->instance_family_combo->setCurrentIndex(dialog.ui->instance_family_combo->findText("GPU"));
        ok_button(dialog.ui->button_box)->click();
        QCOMPARE(script.last().text,
                 QStringLiteral("No Cloud Worker version suits this instance type. Please choose another type."));

        // Back in the first family a template is on offer again, so the disk size is what OK
        // refuses next. The field is cleared after the switch because a change of family can fill
        // in the default size.
        dialog.ui->instance_family_combo->setCurrentIndex(0);
        dialog.ui->disk_size_edit->clear();
        ok_button(dialog.ui->button_box)->click();
        QCOMPARE(script.last().text, QStringLiteral("Please enter the disk size in GB (1 to 999)."));

        // An empty list leaves no type to select. The change handler is then called directly, and
        // the details must say that no worker is available.
        dialog._load_instance_types({});
        dialog._instance_type_changed();
        QCOMPARE(dialog.ui->instance_details_label->text(), QStringLiteral("<ul><li>Cloud Worker not available</li></ul>"));
        ok_button(dialog.ui->button_box)->click();
        QCOMPARE(script.last().text, QStringLiteral("Please select a Cloud Worker type"));
        QCOMPARE(script.count(), 3);
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(user_node_conf_glbl().user_settings__auto_shut_down_minutes(), 90);

        // Index 0 is already current, and setting it again would send no change signal. The detour
        // over index 1 makes the dialog load the first family's types anew in place of the empty
        // list.
        dialog.ui->instance_family_combo->setCurrentIndex(1);
        dialog.ui->instance_family_combo->setCurrentIndex(0);
        // A value other than the 90 from init() makes it visible that the accepted OK stored the
        // field.
        dialog.ui->auto_shutdown_line_edit->setText(QStringLiteral("30"));
        ok_button(dialog.ui->button_box)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(user_node_conf_glbl().user_settings__auto_shut_down_minutes(), 30);
        QCOMPARE(dialog.selected_instance_template(), cpu);
    }
};

// Needs an existing QApplication, since the tests build widgets. qExec returns the number of
// failed tests, 0 when all pass, which main adds to the counts of the other test classes.
int run_tst_fleetcommon(int argc, char **argv)
{
    TstFleetCommon test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fleetcommon.moc"
