/*
 * Keeps one worksheet's data, recipe and column view records in step while sources are loaded,
 * recipes run, and results exported or saved, in this process or on a Cloud Worker. Slow work runs
 * on local copies without the lock; the outcome is then swapped into the shared worksheet under
 * Lock, so other threads see whole states. Loading sets both the current frame and the original
 * one, and a recipe replay starts again from the original. Swaps that change columns end by
 * rebuilding the view records. Work on a worker needs the websocket client to be opened first, as
 * the node load does.
 */
#include "wsm.h"
#include "zelvorantcore/base/core_conf.h"
#include "zelvorantcore/base/number_util.h"
#include "zelvorantcore/cloud/cloud_node.h"
#include "zelvorantcore/engine/frame/datetime_value.h"
#include "zelvorantcore/engine/frame/sampling.h"
#include "zelvorantcore/engine/readers/local_file.h"
#include "zelvorantcore/sheets/steprun.h"
#include "zelvorantcore/sheets/wsfile.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace {

bool is_worksheet_file(const QString &path)
{
    return local_file_type(path) == LocalFileType::Worksheet;
}

// The sampling in force for a load: the data source's own fields when it carries a technique,
// else the manager's settings.
LocalReadOptions read_options(const ConnConf &conf, const SamplingSettings *settings, const std::atomic_bool *cancel)
{
    // Technique and row count are taken as a pair from one place. A source that names a technique
    // but no size does not borrow the size from the settings.
    LocalReadOptions o;
    o.cancel = cancel;
    if (const auto *local = dynamic_cast<const LocalFileConnConf *>(&conf))
        o.sheet_name = local->sheet_name;
    if (!conf.sampling_method.isEmpty()) {
        o.sampling_technique = conf.sampling_method;
        o.rows = conf.sample_size_app;
    } else if (settings) {
        o.sampling_technique = settings->sampling_technique;
        o.rows = settings->sample_size_app;
    }
    return o;
}

// Wraps a source as the recipe's first step; load_step_source gets it back out of the same
// parameter.
StepPtr make_load_step(const ConnConfPtr &conf)
{
    StepParams params;
    params.insert(StepParam::CONN_CONF, QVariant::fromValue(conf));
    return make_step(StepType::LOAD, params);
}

// Returns null when the step carries no source, so callers test the result before they read from
// it.
ConnConfPtr load_step_source(const Step &step)
{
    const QVariant v = step.param(StepParam::CONN_CONF);
    if (!v.isValid())
        return {};
    return ConnConfFactory::create_or_get(v);
}

} // namespace

// ---------------------------------------------------------------------------------------------

WorksheetManager::Lock::Lock(const WorksheetManager &wsm) : _mutex(wsm._mutex)
{
    // The wait is bounded, so a caller gets a message instead of hanging behind a long job. When
    // the constructor throws, the destructor does not run, so a mutex that was not obtained is not
    // unlocked. Several methods take the Lock and then call others that take it again on the same
    // thread, which needs a recursive mutex.
    if (!_mutex.tryLock(wsm.lock_timeout_msec.load()))
        throw TimeoutError(QStringLiteral("The worksheet is busy with another operation. Please try again."));
}

WorksheetManager::Lock::~Lock()
{
    _mutex.unlock();
}

// Each manager draws its own worker id, which later names its slot on the Cloud Worker. A null
// settings argument is replaced by a default instance, while a given one is shared with the
// caller, so totals noted here show there too.
WorksheetManager::WorksheetManager(std::shared_ptr<CloudNode> node, SamplingSettingsPtr sampling_settings)
    : ws(std::make_shared<Worksheet>()), node(std::move(node)),
      worker_uuid(QUuid::createUuid().toString(QUuid::WithoutBraces)), api_manager(api_manager_glbl())
{
    register_api_base_step_codecs();
    ws->sampling_settings = sampling_settings ? std::move(sampling_settings) : SamplingSettings::create_default_instance();
}

WorksheetManager::~WorksheetManager() = default;

// --- loading -------------------------------------------------------------------------------------

namespace {

// Reads a data source into a frame; throws with a message for users.
DataFrame::Ptr read_source(const ConnConf &conf, const SamplingSettings *settings, FileReadStats *stats,
                           const std::atomic_bool *cancel)
{
    // Only two kinds of source are read in this process. The conn_type decides the static casts
    // below, so it has to match the object's real class.
    switch (conf.conn_type) {
    case ZLVConn::LOCAL_FILE: {
        const auto &file = static_cast<const LocalFileConnConf &>(conf);
        return read_local_file(file.file_path, read_options(conf, settings, cancel), stats);
    }
    case ZLVConn::IN_MEMORY: {
        const auto &mem = static_cast<const InMemoryConnConf &>(conf);
        if (!mem.df)
            throw UserError(QStringLiteral("The in-memory data is no longer available."));
        const LocalReadOptions o = read_options(conf, settings, cancel);
        // The total is the row count before sampling: a frame of 5000 rows sampled to 100 still
        // reports 5000, and exactly.
        if (stats) {
            stats->total_rows = mem.df->row_count();
            stats->total_rows_exact = true;
        }
        return apply_sampling(mem.df, o.sampling_technique, o.rows);
    }
    default:
        throw UserError(QStringLiteral("\"%1\" is read through a Cloud Worker. Please choose a Cloud Worker for it.")
                            .arg(conf.friendly_desc()));
    }
}

} // namespace

OPResult WorksheetManager::load(const ConnConfPtr &conn_conf, const EngConfPtr &engine)
{
    const OPResult result = _load(conn_conf, engine);
    // A read that failed, above all for memory, leaves the room it took to what comes next.
    if (!result.success)
        give_back_freed_memory();
    return result;
}

// Takes one of three routes: a worksheet file restores a whole worksheet, a source only a worker
// can read goes to _load_on_node, and the rest is read here. Exceptions become failed results, so
// callers need only look at the result.
OPResult WorksheetManager::_load(const ConnConfPtr &conn_conf, const EngConfPtr &engine)
{
    // Kept for later requests to the node, which send it with the steps. It is stored before the
    // source is checked, and a null engine leaves the earlier one in force.
    if (engine)
        node_eng_conf = engine;
    try {
        if (!conn_conf)
            return OPResult::fail(QStringLiteral("No data source was given."));
        const OPResult valid = conn_conf->validate();
        if (!valid.success)
            return valid;
        SamplingSettingsPtr settings = ws->sampling_settings;

        if (conn_conf->conn_type == ZLVConn::LOCAL_FILE
            && is_worksheet_file(static_cast<const LocalFileConnConf &>(*conn_conf).file_path)) {
            const QString path = static_cast<const LocalFileConnConf &>(*conn_conf).file_path;
            // File and source are read into a separate worksheet without the lock. A failure up to
            // the swap leaves the open worksheet as it was.
            WorksheetFile file = read_worksheet_file(path, true);
            WorksheetPtr loaded = file.ws;
            if (!file.has_data) {
                // Saved without data: read the recipe's source again and replay the recipe.
                ConnConfPtr source = loaded->load_step_conn_conf;
                // The recorded source comes first; the recipe's own load step serves when none was
                // recorded.
                if (!source && !loaded->step_list.isEmpty() && StepType::is_load_step(loaded->step_list.first()->step_type))
                    source = load_step_source(*loaded->step_list.first());
                if (!source)
                    return OPResult::fail(QStringLiteral("The worksheet file \"%1\" holds no data and no data source.")
                                              .arg(QFileInfo(path).fileName()));
                // Sampling follows the settings saved in the file, not those of this manager, so
                // the recipe meets data drawn the way its author drew it.
                DataFrame::Ptr df = read_source(*source, loaded->sampling_settings.get(), nullptr, &_cancel);
                loaded->df = df;
                loaded->original_df = df;
                loaded->load_step_conn_conf = source;
            }
            if (!loaded->sampling_settings)
                loaded->sampling_settings = settings;
            {
                // The fields are copied into the existing object rather than replacing it, so
                // holders of the ws pointer go on seeing the current worksheet.
                Lock lock(*this);
                ws->ws_uuid = loaded->ws_uuid;
                ws->df = loaded->df.get();
                ws->original_df = loaded->original_df.get();
                ws->step_list = loaded->step_list;
                ws->col_view_stat_list = loaded->col_view_stat_list;
                ws->sampling_settings = loaded->sampling_settings;
                ws->export_data_step = loaded->export_data_step;
                ws->build_model_step = loaded->build_model_step;
                ws->load_step_conn_conf = loaded->load_step_conn_conf;
                ws->activity_list = loaded->activity_list;
                // The rest of the code looks for the source in a load step at the head of the
                // recipe, so a file that has only the source gets one made.
                if (ws->step_list.isEmpty() && ws->load_step_conn_conf)
                    ws->step_list.append(make_load_step(ws->load_step_conn_conf));
                // Saved view records may not match the columns now in the frame, for instance when
                // the source was just read and the recipe has yet to run. Those of surviving
                // columns are kept.
                refresh_col_view_stat();
            }
            if (!file.has_data) {
                // The load step is left out because its data is already in original_df; with
                // reset_steps set, run_step_list starts there and puts the load step back into the
                // recipe itself.
                StepList rest = ws->step_list;
                if (!rest.isEmpty() && StepType::is_load_step(rest.first()->step_type))
                    rest.removeFirst();
                if (!rest.isEmpty()) {
                    // The first failure ends the load with a message, yet the worksheet stays
                    // open: the swap above has already stored the recipe, and a failed run does
                    // not shorten it.
                    for (const OPResult &r : run_step_list(rest, true)) {
                        if (!r.success)
                            return OPResult::fail(QStringLiteral("The worksheet was loaded, but a step of its recipe failed: %1")
                                                      .arg(r.msg));
                    }
                }
            }
            return OPResult::ok(QStringLiteral("Load complete"));
        }

        // A source only a Cloud Worker reads is loaded there; the client keeps the worker's sample.
        if (node && !worker_source_resolver && conn_conf->conn_type != ZLVConn::LOCAL_FILE
            && conn_conf->conn_type != ZLVConn::IN_MEMORY)
            return _load_on_node(conn_conf);

        FileReadStats stats;
        DataFrame::Ptr df = read_source(*_readable(conn_conf), settings.get(), &stats, &_cancel);
        // A negative total leaves the earlier figures alone, and so does a byte size of zero. The
        // settings object is the one the worksheet holds, so the new totals are visible through it
        // at once.
        if (settings && stats.total_rows >= 0) {
            settings->total_rows = stats.total_rows;
            settings->total_rows_exact = stats.total_rows_exact;
            if (stats.total_size_in_bytes > 0)
                settings->total_size_in_bytes = stats.total_size_in_bytes;
        }
        {
            // Both frames start as the same object; later steps replace only df, which leaves
            // original_df as the point a replay returns to.
            Lock lock(*this);
            ws->df = df;
            ws->original_df = df;
            ws->load_step_conn_conf = conn_conf;
            ws->step_list = StepList{make_load_step(conn_conf)};
            ws->export_data_step.reset();
            // A new source starts with fresh records in data order. A refresh would carry over
            // order and selection from columns of the old source that happen to share a name.
            reset_col_view_stat_list();
        }
        // The page shows the result on its status bar: what the reader noted goes with it.
        return OPResult::ok(stats.notes.isEmpty() ? QStringLiteral("Load complete")
                                                  : QStringLiteral("Load complete. ") + stats.notes.join(QLatin1Char(' ')));
    } catch (const TimeoutError &e) {
        return OPResult::fail(e.message());
    } catch (const UserError &e) {
        // A blank line divides the headline from its details: "Cannot read\n\nRow 7 is cut" gives
        // the message "Cannot read" and the detail "Row 7 is cut". The 2 skips the two line
        // breaks.
        const QString text = e.message();
        const qsizetype split = text.indexOf(QStringLiteral("\n\n"));
        return split < 0 ? OPResult::fail(text) : OPResult::fail(text.left(split), text.mid(split + 2));
    } catch (const std::exception &) {
        return OPResult::from_exception(QStringLiteral("Load failed"), true);
    }
}

// Takes no lock, so it gets through while a job holds the worksheet. It only raises the flag whose
// address is handed to reads and step runs; the work ends where that code looks at it.
void WorksheetManager::interrupt()
{
    _cancel = true;
}

// Drops the data but leaves the recipe and the source in place. The frames become empty ones
// rather than null.
void WorksheetManager::delete_()
{
    Lock lock(*this);
    ws->df = DataFrame::empty();
    ws->original_df = DataFrame::empty();
    ws->col_view_stat_list.clear();
}

// --- the recipe ----------------------------------------------------------------------------------

namespace {

// Applies recipe steps to a frame; the step module compiles and runs them (steprun.h).
// `worker_sources` is set in a Cloud Worker process (worker_source_resolver).
StepListRun apply_steps(const StepList &steps, const DataFrame::Ptr &df, const std::atomic_bool *cancel,
                        const std::function<ConnConfPtr(const ConnConf &)> &worker_sources)
{
    // A resolver being present is what marks this process as a worker, so the flag and the
    // resolver always agree.
    StepRunContext context;
    context.cancel = cancel;
    context.on_worker = bool(worker_sources);
    context.source_resolver = worker_sources;
    return run_steps_on_frame(steps, df, context);
}

} // namespace

// Turns a source as the recipe names it into the one to read here. Without a resolver, or for
// in-memory data, it is returned unchanged. The result serves only for reading: the recipe and the
// worksheet keep the source as it was given.
ConnConfPtr WorksheetManager::_readable(const ConnConfPtr &source) const
{
    // On a worker a local file is one of the worker's computer: the resolver confines it too.
    if (!worker_source_resolver || !source || source->conn_type == ZLVConn::IN_MEMORY)
        return source;
    return worker_source_resolver(*source);
}

namespace {
// A failure names its step as the recipe numbers it (the load step is step 1).
QString step_failure_text(qsizetype number, const Step &step, const QString &text)
{
    // The name and the text go in through one arg call, so a "%3" inside a step's name is not
    // taken for a placeholder.
    return QStringLiteral("Step %1 (%2): %3").arg(number).arg(step.get_friendly_name(), text);
}
} // namespace

// Runs steps on local copies and stores frame and recipe together at the end. With reset_steps the
// run starts from original_df and the list replaces the recipe; otherwise it starts from df and
// the list is appended. The results stand in the order of the steps, and a failure is reported
// there rather than thrown.
std::vector<OPResult> WorksheetManager::run_step_list(const StepList &step_list, bool reset_steps)
{
    std::vector<OPResult> results;
    DataFrame::Ptr base;
    StepList recipe;
    {
        // Only the starting points are read under the lock; the steps run without it, so a long
        // run does not block the rest of the worksheet.
        Lock lock(*this);
        base = reset_steps ? ws->original_df.get() : ws->df.get();
        recipe = ws->step_list;
    }
    StepList new_recipe;
    if (reset_steps) {
        // The list may hold only the steps after the load, so the existing load step is carried
        // over. Should the list bring its own, that one clears new_recipe first and the load step
        // is not doubled.
        if (!recipe.isEmpty() && StepType::is_load_step(recipe.first()->step_type))
            new_recipe.append(recipe.first());
    } else {
        new_recipe = recipe;
    }
    DataFrame::Ptr current = base;
    bool reloaded = false;
    // A run is whole or not at all: once a step fails, the worksheet keeps its data and recipe.
    bool failed = false;
    for (qsizetype index = 0; index < step_list.size(); ++index) {
        StepPtr step = step_list[index];
        if (!step) {
            results.push_back(OPResult::fail(QStringLiteral("Could not run step"), QStringLiteral("An empty step was given.")));
            failed = true;
            break;
        }
        // The position the step will have in the whole recipe, not in the list passed in: with a
        // load step and two others already there, the next one is step 4.
        qsizetype number = new_recipe.size() + 1;
        try {
            if (StepType::is_load_step(step->step_type)) {
                const ConnConfPtr source = load_step_source(*step);
                if (!source)
                    throw ZLVError(QStringLiteral("The load step names no data source."));
                // A replay that starts with the worksheet's own load step starts from the data
                // as first loaded; reading the source again could give other data.
                const ConnConfPtr loaded_from = recipe.isEmpty() || !StepType::is_load_step(recipe.first()->step_type)
                                                    ? ConnConfPtr()
                                                    : load_step_source(*recipe.first());
                // The sources are compared by value, so a load step rebuilt from JSON can match
                // too. The comparison of frames limits the shortcut to a point where no later step
                // has changed the data.
                if (reset_steps && current == base && loaded_from && *loaded_from == *source) {
                    new_recipe.clear();
                    new_recipe.append(step);
                    results.push_back(OPResult::ok(QStringLiteral("Load complete")));
                    continue;
                }
                current = read_source(*_readable(source), ws->sampling_settings.get(), nullptr, &_cancel);
                // Remembered so that the store at the end also replaces original_df; otherwise a
                // later replay would start from the old source.
                base = current;
                reloaded = true;
                new_recipe.clear();
                new_recipe.append(step);
                results.push_back(OPResult::ok(QStringLiteral("Load complete")));
                continue;
            }
            // The steps up to the next load step run together: frames between them that only
            // feed a later step are not built whole.
            StepList batch;
            // The step at index is neither null nor a load step, so the batch holds at least one
            // step. A null step ends it as well and gets its own failure when the loop reaches it.
            for (qsizetype k = index; k < step_list.size() && step_list[k] && !StepType::is_load_step(step_list[k]->step_type); ++k)
                batch.append(step_list[k]);
            const StepListRun run = apply_steps(batch, current, &_cancel, worker_source_resolver);
            // run.failed is the position of the failing step within the batch, or negative when
            // all ran. In a batch of four with failed at 2, the first two count as done.
            const qsizetype done = run.failed < 0 ? batch.size() : run.failed;
            for (qsizetype k = 0; k < done; ++k) {
                new_recipe.append(batch[k]);
                results.push_back(OPResult::ok());
            }
            current = run.frame;
            if (run.failed < 0) {
                // Moves to the batch's last step; the loop's own increment then goes past it. A
                // batch of 3 from index 0 leaves index at 2, and the next turn starts at 3.
                index += batch.size() - 1;
                continue;
            }
            // Points index, step and number at the step that failed, so the handlers below name
            // that one and not the batch's first. With a load step in the recipe and failed at 1,
            // the message speaks of step 3.
            index += run.failed;
            step = step_list[index];
            number = new_recipe.size() + 1;
            // Thrown again here so that errors from a batch and errors from reading a source pass
            // through the same handlers.
            std::rethrow_exception(run.error);
        } catch (const CodeNotTrustedError &e) {
            // The step waits for the user's consent: keep it and the steps after it in the
            // recipe, and run none of them.
            results.push_back(OPResult::fail(e.message()));
            // failed stays false on this path, so the frame reached so far is stored along with
            // the full recipe. The results then end at the waiting step: when the third of five
            // waits, there are two successes and one failure.
            for (qsizetype i = index; i < step_list.size(); ++i)
                new_recipe.append(step_list[i]);
            break;
        } catch (const UserError &e) {
            results.push_back(OPResult::fail(step_failure_text(number, *step, e.message())));
            failed = true;
            break;
        } catch (const std::exception &) {
            OPResult result = OPResult::from_exception(QStringLiteral("Could not run step"), true);
            result.msg = step_failure_text(number, *step, result.msg);
            results.push_back(result);
            failed = true;
            break;
        }
    }
    if (failed) {
        // One result a step: those after the failing one did not run.
        for (size_t i = results.size(); i < size_t(step_list.size()); ++i) {
            const QString name = step_list[qsizetype(i)] ? step_list[qsizetype(i)]->get_friendly_name() : QString();
            results.push_back(OPResult::fail(
                QStringLiteral("%1 was not run: an earlier step failed.").arg(name.isEmpty() ? QStringLiteral("A step") : name)));
        }
        return results;
    }
    try {
        // The only place where the worksheet changes. If the lock is not obtained in time, none of
        // the new state is stored, and one extra failure follows the steps' own results.
        Lock lock(*this);
        ws->df = current;
        // The row count reported by a worker belongs to the frame it came with, and this frame was
        // made here.
        ws->node_rows.reset();
        if (reloaded) {
            ws->original_df = base;
            // After a reload new_recipe was cleared and begun anew with that load step, so its
            // first entry is certain to be one.
            ws->load_step_conn_conf = load_step_source(*new_recipe.first());
        }
        ws->step_list = new_recipe;
        refresh_col_view_stat();
    } catch (const TimeoutError &e) {
        results.push_back(OPResult::fail(e.message()));
    }
    return results;
}

// Can be called repeatedly: an existing client is kept, and without a node it does nothing. The
// same id goes to the client and to the cloud manager, which ties the slot to this worksheet.
void WorksheetManager::open_webs_client()
{
    if (webs_client || !node)
        return;
    webs_client = std::make_shared<WebsClient>(node, worker_uuid);
    cloud_manager_glbl().add_worker_id(node, worker_uuid);
}

bool WorksheetManager::has_node_only_step(const StepList &step_list) const
{
    // The leading :: picks the free function; without it the method would call itself without end.
    return ::has_node_only_step(step_list);
}

// Works in two requests: the worker first runs the load step and keeps the data, then sends a
// sample for the page. The worksheet here changes only once the sample has arrived, so a failed
// request leaves it as it was.
OPResult WorksheetManager::_load_on_node(const ConnConfPtr &conn_conf)
{
    // Its own worker process: pages on one Cloud Worker never share a worksheet there.
    open_webs_client();
    const StepPtr load_step = make_load_step(conn_conf);
    const OPResult loaded = run_step_list_on_node(StepList{load_step}, true);
    if (!loaded.success)
        return loaded;
    const SamplingSettingsPtr settings = ws->sampling_settings;
    GetDFRequest request;
    if (settings) {
        request.sampling_method = settings->sampling_technique;
        request.sample_size_app = settings->sample_size_app;
    }
    const auto response = api_manager.get_response(request, webs_client);
    if (!response->op_result.success)
        return response->op_result;
    if (!response->df)
        return OPResult::fail(QStringLiteral("The Cloud Worker sent no sample of the data."));
    Lock lock(*this);
    // Kept for the way back: if memory runs out below, the recipe and the source return to these.
    const StepList steps_before = ws->step_list;
    const ConnConfPtr source_before = ws->load_step_conn_conf;
    try {
        ws->df = response->df;
        ws->original_df = response->df;
        ws->step_list = StepList{load_step};
        ws->load_step_conn_conf = conn_conf;
        ws->node_rows = response->result_rows;
        // Reads the recipe and node_rows, so it has to come after both are set.
        _note_rows_read_on_node();
        refresh_col_view_stat();
        if (APIManager::sample_stage_check)
            APIManager::sample_stage_check(APIManager::SampleStage::TAKEN, response->df);
    } catch (const std::bad_alloc &) {
        // The sample goes, with the memory it holds: the load ends as one whose answer did not
        // fit, and a smaller sample can follow on the same connection.
        delete_();
        ws->node_rows.reset();
        ws->step_list = steps_before;
        ws->load_step_conn_conf = source_before;
        // The response holds the frame too, so its memory is not released until this reference has
        // gone as well.
        response->df.reset();
        log_manager_glbl().get_logger().warning(QStringLiteral("The Cloud Worker's sample does not fit in memory"));
        return APIManager::not_enough_memory(GetDFRequest::type());
    }
    return OPResult::ok(QStringLiteral("Load complete"));
}

// One waiting step holds back the whole list, since the steps after it build on its result. The
// refusal names each waiting step; no value means the list may be sent.
std::optional<OPResult> WorksheetManager::code_refusal(const StepList &step_list)
{
    QStringList waiting;
    for (const StepPtr &step : step_list) {
        if (step && step->carries_code() && step->code_trust == CodeTrust::UNTRUSTED)
            waiting << QStringLiteral("\u2022 ") + step->get_friendly_name();
    }
    if (waiting.isEmpty())
        return std::nullopt;
    return OPResult::fail(QStringLiteral("The steps were not sent to the Cloud Worker: they run code that came with "
                                         "a worksheet file, and that code has not been allowed to run."),
                          QStringLiteral("Steps waiting for your consent:\n") + waiting.join(QLatin1Char('\n')));
}

OPResult WorksheetManager::run_step_list_on_node(const StepList &step_list, bool reset_steps)
{
    // Either a node of its own or a client that already has one will do, so a manager that was
    // handed a client can run steps as well.
    if (!node && !(webs_client && webs_client->node))
        return OPResult::fail(QStringLiteral("This worksheet has no Cloud Worker."));
    // Checked before anything is recorded or sent, so a refused list leaves no trace in
    // _sent_code_steps.
    if (std::optional<OPResult> refused = code_refusal(step_list))
        return *refused;
    {
        // Remembers the steps that carry code before they go out, so get_steps_from_dict can
        // recognise them when a worker sends them back. The list has a mutex of its own, so this
        // does not wait for a job that holds the worksheet.
        QMutexLocker sent_lock(&_sent_mutex);
        for (const StepPtr &step : step_list) {
            if (!step || !step->carries_code())
                continue;
            // A step equal to one already kept is not added again, so repeated runs of the same
            // recipe do not make the list grow.
            const bool kept = std::any_of(_sent_code_steps.cbegin(), _sent_code_steps.cend(),
                                          [&](const StepPtr &sent) { return *sent == *step; });
            // Stored as a separate Step object, so later assignments to fields of the caller's
            // step do not change what is on record.
            if (!kept)
                _sent_code_steps.append(std::make_shared<Step>(*step));
        }
    }
    RunStepsRequest request;
    request.step_dict_list = steps_to_json(step_list);
    request.reset_steps = reset_steps;
    request.eng_conf = node_eng_conf;
    return api_manager.get_op_result(request, webs_client);
}

// Here input is what the worker reads and output is where it writes. The request's step list is
// filled only when one is given, and it passes the same consent check as a run.
OPResult WorksheetManager::export_data_on_node(const ConnConfPtr &output, const ConnConfPtr &input,
                                               const EngConfPtr &eng_conf, const std::optional<StepList> &step_list)
{
    ExportDataRequest request;
    if (step_list) {
        if (std::optional<OPResult> refused = code_refusal(*step_list))
            return *refused;
        request.step_dict_list = steps_to_json(*step_list);
    }
    request.source_conn_conf = input;
    request.conn_conf = output;
    request.eng_conf = eng_conf;
    return api_manager.get_op_result(request, webs_client);
}

// Turns steps received as JSON into Step objects. Code in them counts as untrusted unless an equal
// step, already marked trusted, is in this recipe or among those sent to the worker; what the JSON
// says does not settle it.
StepList WorksheetManager::get_steps_from_dict(const QJsonArray &step_dict_list) const
{
    StepList local;
    {
        Lock lock(*this);
        local = ws->step_list;
    }
    {
        // Taken after the worksheet's lock has been released. The two mutexes are not nested here,
        // so they cannot block each other through a different order elsewhere.
        QMutexLocker sent_lock(&_sent_mutex);
        local += _sent_code_steps;
    }
    StepList steps = steps_from_json(step_dict_list, CodeTrust::UNTRUSTED);
    for (const StepPtr &step : steps) {
        if (!step->carries_code())
            continue;
        const bool known = std::any_of(local.cbegin(), local.cend(), [&](const StepPtr &mine) {
            return mine && mine->code_trust == CodeTrust::TRUSTED && *mine == *step;
        });
        if (known)
            step->code_trust = CodeTrust::TRUSTED;
    }
    return steps;
}

// Replaces the recipe without running it: the frames and view records stay as they are. The
// recorded source follows the new load step, but a load step without a source leaves the earlier
// one standing.
void WorksheetManager::update_steps(const StepList &new_step_list)
{
    Lock lock(*this);
    ws->step_list = new_step_list;
    if (!new_step_list.isEmpty() && StepType::is_load_step(new_step_list.first()->step_type)) {
        if (ConnConfPtr source = load_step_source(*new_step_list.first()))
            ws->load_step_conn_conf = source;
    }
}

// Swaps only the current frame; original_df stays, so a replay still starts from the loaded data.
// A null frame is stored as an empty one.
void WorksheetManager::update_df(DataFrame::Ptr df)
{
    Lock lock(*this);
    ws->df = df ? std::move(df) : DataFrame::empty();
    ws->node_rows.reset();
    refresh_col_view_stat();
}

void WorksheetManager::update_df_from_node(DataFrame::Ptr df, std::optional<qint64> node_rows)
{
    // Held across the whole update, so no other holder of the lock sees the new frame without its
    // row count. update_df locks once more inside and clears node_rows, so the count has to be set
    // after it.
    Lock lock(*this);
    update_df(std::move(df));
    ws->node_rows = node_rows;
    _note_rows_read_on_node();
}

void WorksheetManager::_note_rows_read_on_node()
{
    // Only the load step ran there, and it read every row: the worker counted the source.
    const SamplingSettingsPtr &settings = ws->sampling_settings;
    if (!settings || !ws->node_rows)
        return;
    // Any other step, a filter for one, may change the number of rows, and the count would then
    // say nothing about the source.
    for (const StepPtr &step : ws->step_list) {
        if (step && !StepType::is_load_step(step->step_type))
            return;
    }
    // A limit proves a full read only when it is larger than the count. With a limit of 1000 and
    // 999 rows the source had no more; with exactly 1000 rows the limit may have cut it, so the
    // total is left alone.
    const bool all_rows = settings->technique_key() == QLatin1String("ALL") || !settings->sample_size_node
                          || *settings->sample_size_node <= 0 || *settings->sample_size_node > *ws->node_rows;
    if (!all_rows)
        return;
    settings->total_rows = *ws->node_rows;
    settings->total_rows_exact = true;
}

// --- view records --------------------------------------------------------------------------------

void WorksheetManager::refresh_col_view_stat()
{
    // Callers inside this class often hold the Lock already; it is taken here as well for those
    // that do not.
    Lock lock(*this);
    const DataFrame::Ptr df = ws->df;
    const QStringList names = df ? df->column_names() : QStringList();
    std::vector<ColViewStat> old = ws->col_view_stat_list;
    // Kept columns keep their relative view order. A new column (a step added it, or an undo
    // brought it back) goes right after the column that precedes it in the data, so a replay
    // from the start shows the columns where the data has them.
    std::vector<ColViewStat> kept;
    for (const ColViewStat &s : old) {
        if (names.contains(s.col_name))
            kept.push_back(s);
    }
    // Stable, so records that share a view_index keep the order they had in the list.
    std::stable_sort(kept.begin(), kept.end(), [](const ColViewStat &a, const ColViewStat &b) {
        return a.view_index < b.view_index;
    });
    // One record per data column, in data order; view_order lists data positions as the grid
    // shows them.
    std::vector<ColViewStat> out(size_t(names.size()));
    std::vector<int> view_order;
    view_order.reserve(size_t(names.size()));
    std::vector<bool> placed(size_t(names.size()), false);
    for (const ColViewStat &s : kept) {
        // With columns a, b, a and one kept record for a, position 0 takes it; the second a counts
        // as new and gets a default record below.
        for (qsizetype i = 0; i < names.size(); ++i) {
            // A repeated column name takes the record only once.
            if (!placed[size_t(i)] && names[i] == s.col_name) {
                placed[size_t(i)] = true;
                out[size_t(i)] = s;
                view_order.push_back(int(i));
                break;
            }
        }
    }
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (placed[size_t(i)])
            continue;
        ColViewStat s;
        s.col_name = names[i];
        out[size_t(i)] = s;
        auto at = view_order.begin();
        // Going in data order means the column before has already been placed. With data a, b, c
        // shown as c, a and b new, b goes after a and the view becomes c, a, b. A new first column
        // goes to the very front.
        if (i > 0) {
            at = std::find(view_order.begin(), view_order.end(), int(i - 1));
            at = at == view_order.end() ? view_order.end() : at + 1;
        }
        view_order.insert(at, int(i));
        placed[size_t(i)] = true;
    }
    // Turns the list around, from data positions in view order to a view index for each data
    // column. The indexes come out dense from 0, whatever gaps dropped columns left.
    for (size_t v = 0; v < view_order.size(); ++v)
        out[size_t(view_order[v])].view_index = int(v);
    // Selection numbers stay dense after dropped columns.
    std::vector<ColViewStat *> selected;
    for (ColViewStat &s : out) {
        if (s.is_selected)
            selected.push_back(&s);
        else
            s.select_order = -1;
    }
    // Sorted by the old numbers first, so the order of selection survives: 0, 2 and 5 become 0, 1
    // and 2. Unselected columns were set to -1 above.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const ColViewStat *a, const ColViewStat *b) { return a->select_order < b->select_order; });
    for (size_t i = 0; i < selected.size(); ++i)
        selected[i]->select_order = int(i);
    ws->col_view_stat_list = std::move(out);
}

// Makes default records in data order, without regard to the earlier view order or selection. For
// columns that carry over, refresh_col_view_stat is the one to use.
void WorksheetManager::reset_col_view_stat_list()
{
    Lock lock(*this);
    const DataFrame::Ptr df = ws->df;
    std::vector<ColViewStat> out;
    if (df) {
        for (int c = 0; c < df->column_count(); ++c) {
            ColViewStat s;
            s.col_name = df->column(c).name();
            s.view_index = c;
            out.push_back(s);
        }
    }
    ws->col_view_stat_list = std::move(out);
}

// --- statistics ------------------------------------------------------------------------------------

namespace {

// A present cell's identity in its column's own type: whole numbers beyond a double's 53 bits
// and date-times a microsecond apart stay apart.
std::string distinct_key(const Column &col, qsizetype row)
{
    // Uses the value's raw bytes as the key. Such keys carry no type, so they may be compared only
    // within one column.
    const auto bytes = [](const auto &value) {
        return std::string(reinterpret_cast<const char *>(&value), sizeof value);
    };
    switch (col.dtype()) {
    case DType::Object: {
        const std::string_view sv = col.string_view(row);
        return std::string(sv.data(), sv.size());
    }
    case DType::DateTime:
        return bytes(col.datetime_micros(row));
    case DType::UInt8:
    case DType::UInt16:
    case DType::UInt32:
    case DType::UInt64:
        // Read as unsigned, so values above the signed 64-bit maximum keep their own identity.
        return bytes(col.value(row).toULongLong());
    case DType::Int8:
    case DType::Int16:
    case DType::Int32:
    case DType::Int64:
        return bytes(col.value(row).toLongLong());
    case DType::Bool:
    case DType::Float32:
    case DType::Float64:
        break;
    }
    // Dereferenced without a test, so the caller must have ruled out a null cell; both callers
    // check is_null first.
    double number = *col.number(row);
    // Equal numbers are one value: 0.0 and -0.0, and every NaN, differ only in their bits.
    if (number == 0.0)
        number = 0.0;
    else if (std::isnan(number))
        number = std::numeric_limits<double>::quiet_NaN();
    return bytes(number);
}

} // namespace

// Collects distinct values in order of first appearance, with all nulls together as one invalid
// QVariant. A negative rows_to_return means no limit, and zero gives an empty list. The null
// counts towards the limit: 1, null, 1, 2 with a limit of 2 gives 1 and null.
QVariantList WorksheetManager::get_unique_values(const QString &col_name, qsizetype rows_to_return) const
{
    const DataFrame::Ptr df = ws->df;
    const Column *col = df ? df->column(col_name) : nullptr;
    if (!col)
        throw ZLVError(QStringLiteral("Column \"%1\" does not exist.").arg(col_name));
    QVariantList out;
    bool null_seen = false;
    std::unordered_set<std::string> seen;
    const bool datetimes = col->dtype() == DType::DateTime;
    const auto full = [&] { return rows_to_return >= 0 && out.size() >= rows_to_return; };
    // The limit is tested before each row, so the scan of a long column ends as soon as enough
    // values are found.
    for (qsizetype r = 0; r < col->size() && !full(); ++r) {
        if (col->is_null(r)) {
            if (!null_seen) {
                null_seen = true;
                out.append(QVariant());
            }
            continue;
        }
        if (!seen.insert(distinct_key(*col, r)).second)
            continue;
        // A date-time keeps its microseconds, so a filter written from it matches its cell.
        out.append(datetimes ? QVariant::fromValue(DateTimeValue{col->datetime_micros(r)}) : col->value(r));
    }
    return out;
}

// Leaves nulls out, unlike get_unique_values: for 1, null, 1, 2 the count is 2, while the
// unlimited list has three entries.
qint64 WorksheetManager::get_unique_values_count(const QString &col_name) const
{
    const DataFrame::Ptr df = ws->df;
    const Column *col = df ? df->column(col_name) : nullptr;
    if (!col)
        throw ZLVError(QStringLiteral("Column \"%1\" does not exist.").arg(col_name));
    std::unordered_set<std::string> seen;
    for (qsizetype r = 0; r < col->size(); ++r) {
        if (!col->is_null(r))
            seen.insert(distinct_key(*col, r));
    }
    return qint64(seen.size());
}

ColStatsPtr WorksheetManager::get_col_stats(const QString &col_name) const
{
    // Holds a reference of its own, so the frame stays alive for the computation even if a job
    // swaps in another one. No lock is needed for the long part.
    const DataFrame::Ptr df = ws->df;
    if (!df)
        throw ZLVError(QStringLiteral("The worksheet has no data."));
    return std::make_shared<ColStats>(compute_col_stats(*df, col_name));
}

DataFrame::Ptr WorksheetManager::get_quick_stat_df() const
{
    const DataFrame::Ptr df = ws->df;
    if (!df)
        throw ZLVError(QStringLiteral("The worksheet has no data."));
    return describe_df(*df);
}

QuickPivotResult WorksheetManager::get_quick_pivot(const QString &value_column, const QStringList &arr_index_col_name,
                                                   const std::optional<QString> &column_name,
                                                   const QString &summary_method) const
{
    return quick_pivot(ws->df, value_column, arr_index_col_name, column_name, summary_method);
}

// --- activity --------------------------------------------------------------------------------------

void WorksheetManager::_add_activity(int kind, const QString &text)
{
    // The entry is filled in before the lock is taken, so the lock covers no more than the append.
    // The time is UTC, which keeps entries from different time zones in one order.
    ActivityEntry e;
    e.kind = ActivityEntry::Kind(kind);
    e.time = QDateTime::currentDateTimeUtc();
    e.user = core_conf_glbl().current_username();
    e.text = text;
    Lock lock(*this);
    ws->activity_list.push_back(std::move(e));
}

void WorksheetManager::add_sys_log_success(const QString &text)
{
    _add_activity(int(ActivityEntry::Kind::SysSuccess), text);
}

void WorksheetManager::add_sys_log_err(const QString &text)
{
    _add_activity(int(ActivityEntry::Kind::SysError), text);
}

void WorksheetManager::add_comment(const QString &text)
{
    _add_activity(int(ActivityEntry::Kind::Comment), text);
}

bool WorksheetManager::has_others_comment_in_activities() const
{
    const QString me = core_conf_glbl().current_username();
    Lock lock(*this);
    // Only comments count; the success and error entries written by the system are passed over,
    // whoever was the user at the time.
    for (const ActivityEntry &e : ws->activity_list) {
        if (e.kind == ActivityEntry::Kind::Comment && e.user != me)
            return true;
    }
    return false;
}

// --- files -------------------------------------------------------------------------------------------

OPResult WorksheetManager::save_ws(const LocalFileConnConf &conn_conf, bool include_data)
{
    try {
        save_ws_simple(conn_conf, include_data);
        return OPResult::ok(QStringLiteral("Worksheet saved to %1").arg(conn_conf.file_path));
    } catch (const std::exception &) {
        return OPResult::from_exception(QStringLiteral("Could not save the worksheet to \"%1\"").arg(conn_conf.file_path),
                                        true);
    }
}

// Throws on failure, whereas save_ws turns the same failures into a result with a message for
// users.
void WorksheetManager::save_ws_simple(const LocalFileConnConf &conn_conf, bool include_data, const QString &autosave_of)
{
    if (conn_conf.file_path.trimmed().isEmpty())
        throw ZLVError(QStringLiteral("No file was chosen to save the worksheet in."));
    // A consistent snapshot: jobs swap whole frames and lists under the lock.
    Worksheet snapshot;
    {
        Lock lock(*this);
        // Copies references and lists, not the rows of the frames, so the lock is held briefly.
        // Sampling and writing then work on the snapshot.
        snapshot.ws_uuid = ws->ws_uuid;
        snapshot.df = ws->df.get();
        snapshot.original_df = ws->original_df.get();
        snapshot.step_list = ws->step_list;
        snapshot.col_view_stat_list = ws->col_view_stat_list;
        snapshot.sampling_settings = ws->sampling_settings;
        snapshot.export_data_step = ws->export_data_step;
        snapshot.build_model_step = ws->build_model_step;
        snapshot.load_step_conn_conf = ws->load_step_conn_conf;
        snapshot.activity_list = ws->activity_list;
    }
    // The file holds the rows the destination asks for (its sampling fields); the page keeps
    // all of its own.
    if (include_data) {
        // When both members refer to one frame, it is sampled once and they go on sharing the
        // result, so an unchanged worksheet is not sampled twice. Only the snapshot is reduced.
        const bool same = snapshot.original_df.get() == snapshot.df.get();
        snapshot.df = apply_sampling(snapshot.df.get(), conn_conf.sampling_method, conn_conf.sample_size_app);
        snapshot.original_df = same ? snapshot.df.get()
                                    : apply_sampling(snapshot.original_df.get(), conn_conf.sampling_method,
                                                     conn_conf.sample_size_app);
    }
    WorksheetFileOptions options;
    options.include_data = include_data;
    options.tab_name = tab_name;
    options.autosave_of = autosave_of;
    write_worksheet_file(conn_conf.file_path, snapshot, options);
}

void WorksheetManager::export_to_csv(const QString &path) const
{
    // The temporary pointer lives until the whole statement ends, which keeps the frame alive
    // while it is written, even if a job replaces it in the worksheet.
    export_csv(*DataFrame::Ptr(ws->df), path);
}

OPResult WorksheetManager::export_to_xl(const QString &path, bool for_xl_prep, const QString &sampling_method,
                                        std::optional<qint64> sample_size) const
{
    if (for_xl_prep)
        return _export_for_xl_prep(path, sampling_method, sample_size);
    const DataFrame::Ptr df = ws->df;
    // A frame too long for one sheet is spread over several, and the number of sheets decides
    // which message the user gets.
    const int sheets = export_xlsx(*df, path);
    if (sheets > 1)
        return OPResult::ok(QStringLiteral("Exported %1 rows to %2 on %3 sheets: an Excel sheet holds at most %4 rows.")
                                .arg(NumberUtil::count_text(df->row_count()), path, QString::number(sheets),
                                     NumberUtil::count_text(CoreDef::MAX_EXCEL_ROWS)));
    return OPResult::ok(QStringLiteral("Exported %1 rows to %2").arg(NumberUtil::count_text(df->row_count())).arg(path));
}

void WorksheetManager::export_to_json(const QString &path) const
{
    export_json(*DataFrame::Ptr(ws->df), path);
}

void WorksheetManager::export_to_parquet(const QString &path) const
{
    export_data_parquet(*DataFrame::Ptr(ws->df), path);
}

// Turns the tab name into an identifier for code: "Sales 2024" becomes "Sales_2024", and "2024 Q1"
// becomes "ws_2024_Q1", since an identifier may not begin with a digit. An empty name gives "ws".
// Letters outside ASCII turn into underscores too, so different names can end up the same.
QString WorksheetManager::get_code_friendly_ws_name() const
{
    QString name = tab_name;
    static const QRegularExpression not_word(QStringLiteral("[^A-Za-z0-9_]"));
    name.replace(not_word, QStringLiteral("_"));
    if (name.isEmpty())
        return QStringLiteral("ws");
    if (name.at(0).isDigit())
        name.prepend(QStringLiteral("ws_"));
    return name;
}
