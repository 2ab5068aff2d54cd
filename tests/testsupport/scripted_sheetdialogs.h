#pragma once

// Answers the worksheet page's dialogs from a script: each kind takes its outcomes in order (none
// means the user cancelled; with nothing queued the dialog is cancelled) and records what it was
// opened with. Install it for a test's scope with ScriptedSheetDialogs::Scope.

#include "worksheet/sheetpage_dialogs.h"

#include <deque>
#include <memory>

class ScriptedSheetDialogs : public WSTabDialogs
{
public:
    template <typename Outcome>
    using Queue = std::deque<std::optional<Outcome>>;

    Queue<FilterDialogOutcome> filter_answers;
    Queue<SortDialogOutcome> sort_answers;
    Queue<JoinDialogOutcome> join_answers;
    Queue<FormulaDialogOutcome> formula_answers;
    Queue<GroupByDialogOutcome> group_by_answers;
    Queue<SaveDialogOutcome> save_answers;
    Queue<RecipeDialogOutcome> recipe_answers;

    QList<FilterDialogInput> filter_inputs;
    QList<SortDialogInput> sort_inputs;
    QList<JoinDialogInput> join_inputs;
    QList<DataFrame::Ptr> formula_inputs;
    QList<GroupByDialogInput> group_by_inputs;
    QList<SaveDialogInput> save_inputs;
    QList<RecipeDialogInput> recipe_inputs;

    std::optional<FilterDialogOutcome> filter(QWidget *, const FilterDialogInput &input) override
    {
        filter_inputs << input;
        return next(filter_answers);
    }
    std::optional<SortDialogOutcome> sort(QWidget *, const SortDialogInput &input) override
    {
        sort_inputs << input;
        return next(sort_answers);
    }
    std::optional<JoinDialogOutcome> join(QWidget *, const JoinDialogInput &input) override
    {
        join_inputs << input;
        return next(join_answers);
    }
    std::optional<FormulaDialogOutcome> formula(QWidget *, const DataFrame::Ptr &df) override
    {
        formula_inputs << df;
        return next(formula_answers);
    }
    std::optional<GroupByDialogOutcome> group_by(QWidget *, const GroupByDialogInput &input) override
    {
        group_by_inputs << input;
        return next(group_by_answers);
    }
    std::optional<SaveDialogOutcome> save(QWidget *, const SaveDialogInput &input) override
    {
        save_inputs << input;
        return next(save_answers);
    }
    std::optional<RecipeDialogOutcome> recipe(QWidget *, const RecipeDialogInput &input) override
    {
        recipe_inputs << input;
        return next(recipe_answers);
    }

    // Installs a fresh script for as long as it lives.
    class Scope
    {
    public:
        Scope() : script(std::make_shared<ScriptedSheetDialogs>()), _previous(WSTabDialogs::install(script)) {}
        ~Scope() { WSTabDialogs::install(_previous); }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

        ScriptedSheetDialogs *operator->() const { return script.get(); }
        const std::shared_ptr<ScriptedSheetDialogs> script;

    private:
        std::shared_ptr<WSTabDialogs> _previous;
    };

private:
    template <typename Outcome>
    static std::optional<Outcome> next(Queue<Outcome> &queue)
    {
        // Swapped out rather than moved: GCC takes a move out of the deque for a read of
        // uninitialised memory.
        std::optional<Outcome> outcome;
        if (queue.empty())
            return outcome;
        outcome.swap(queue.front());
        queue.pop_front();
        return outcome;
    }
};
