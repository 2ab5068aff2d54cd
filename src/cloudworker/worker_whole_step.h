#pragma once

// Steps with no partitioned form on the DASK engine (custom code, the fills and the model step
// that learn from whole columns) run on the whole frame: the run's Python process gathers it and
// hands it to this program, which runs the step as the in-process engine does.

#include <QString>

class Step;

// Whether a DASK run gives `step` the whole frame, and what the page's status calls it then
// ("custom code", ...); empty for a step that runs on partitions.
QString whole_frame_step_kind(const Step &step);

// `zlv-worker --whole-step FOLDER`: the step of FOLDER/job.json {"step"} over the frame files
// "input" into the frame files "output". The exit code; errors go to standard error.
int run_whole_step(const QString &folder);
