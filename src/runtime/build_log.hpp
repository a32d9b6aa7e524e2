// Building a registered cell with its own log file: the process's standard output and standard
// error point at the log while the cell is built and while its GDS file is written, the outcome
// of the build is written into the log, and the streams are put back on every path. make-pics,
// make-pdk and the project watcher all build through this protocol; the two commands also share
// how they report each cell on the console and how they end.
//
// The functions read the globals `lm`, `os`, `sys`, `traceback`, `open` and `print` (and `typer`
// for the commands) of the calling module at each use.
#pragma once

#include "runtime/context.hpp"
#include "runtime/errors.hpp"
#include "runtime/function.hpp"
#include "runtime/values.hpp"

#include <optional>

namespace rt {

enum class BuildOutcome { Failed, NoComponent, Built };

// What the build phase yields.
struct CellBuild {
    BuildOutcome outcome;
    py::object error;      // the caught exception (Failed), else None
    py::object component;  // what the build returned, else None
};

namespace detail {

// Runs `body` with sys.stdout and then sys.stderr pointing at `file`, and sets both back (stdout
// first) on every path out, an interrupt included, as a `finally` block does.
template <typename Body> void with_streams_to(py::handle file, py::object sys, Body&& body) {
    py::object saved_stdout = sys.attr("stdout");
    py::object saved_stderr;
    finally(
        [&] {
            sys.attr("stdout") = file;
            saved_stderr = sys.attr("stderr");
            sys.attr("stderr") = file;
            body();
        },
        [&] {
            sys.attr("stdout") = saved_stdout;
            if (saved_stderr) sys.attr("stderr") = saved_stderr;
        });
}

// Lets an open log file write paths and cell names that its encoding cannot hold (a file name
// that is not valid UTF-8, say) as the bytes they stand for, or escaped, instead of failing:
// velmora.encoding's error handler, for a file that can change its own (`reconfigure`).
inline void tolerate_names(py::handle log) {
    py::module_::import("velmora.encoding").attr("tolerate")(log);
}

// velmora.cli.signals keeps what a signal that ends the process at once must tidy up: the cell
// whose build is in progress (told by `event`: "cell_started", "log_opened", "writing",
// "cell_done"), and `open_line`, the console stream on which a build command's line for a cell
// still lacks its line end.
template <typename... Args> void tell_ending(const char* event, Args&&... args) {
    py::module_::import("velmora.cli.signals").attr(event)(std::forward<Args>(args)...);
}

inline void set_open_line(py::handle stream) {
    py::module_::import("velmora.cli.signals").attr("open_line") = stream;
}

// Runs `body` while velmora.cli.signals knows the open log file `log` of the cell in progress
// (a note written meanwhile goes in after what the build wrote there), until it is closed.
template <typename Body> void with_log_known(const py::object& log, Body&& body) {
    tell_ending("log_opened", log);
    finally(body, [] { tell_ending("log_closed"); });
}

// The log's success line; its spelling is what readers of the logs match.
inline py::object success_line(py::handle name) {
    return formatted("SUCCESS: Succesfully built '%U.gds'.", name);
}

// The text that the console's "Error:" line shows for `error`: its message, or the name of its
// type when it has none (or its message cannot be made).
inline py::object error_text(const py::error_already_set& error) {
    py::object message;
    if (!catch_ordinary([&] { message = text(error.value()); }) && truth(message)) return message;
    return py::type::of(error.value()).attr("__name__");
}

// Ends the log at `log_path` with "ERROR: " and the text of the write's error, after its success
// line, so that the log does not tell of a GDS file that was never written. The log may lie on the
// same full disk: an ordinary error of this line is dropped, and the write's error travels on.
inline void log_failed_write(Frame& f, const py::error_already_set& error, py::handle log_path) {
    catch_ordinary([&] {
        py::object line = formatted("ERROR: %U", error_text(error));
        with_file(f.global("open")(log_path, "a"), [&](const py::object& log) {
            tolerate_names(log);
            f.global("print")(line, py::arg("file") = log);
        });
    });
}

// Runs `body`, which ends a cell's console line that its progress text has opened; `open` says
// whether the line is still open. What is no ordinary error (Ctrl-C, say) ends an open line
// first, so the console does not run on from it; a line end that cannot be written is left out.
template <typename Body> auto ending_line_when_interrupted(Frame& f, const bool& open, Body&& body) {
    auto interrupted = [&](const py::error_already_set& error) {
        return open && !error.matches(PyExc_Exception);
    };
    return reacting_to(body, interrupted, [&] { f.global("print")(); });
}

}  // namespace detail

// What the log of the cell in progress says so far.
struct CellLog {
    // Its success line is written, or being written: a stop inside that write may have written
    // part of the line already.
    bool says_success = false;
};

// Runs `body(log)`, the build of a cell and the write of its GDS file, which keeps `log` up to
// date: however it ends, afterwards no cell is in progress and no console line open for
// velmora.cli.signals (build_cell_with_log names the cell before its log is truncated). Ctrl-C's
// KeyboardInterrupt once the log says SUCCESS, before the GDS file is in place, ends the log
// with the note of a stopped build: the log never tells of a file that was not written.
template <typename Body> void with_cell_in_progress(Body&& body) {
    CellLog log;
    finally(
        [&] {
            reacting_to(
                [&] { body(log); },
                [&](const py::error_already_set& error) {
                    return log.says_success && error.matches(PyExc_KeyboardInterrupt);
                },
                [] { detail::tell_ending("interrupted_after_success"); });
        },
        [] {
            detail::tell_ending("cell_done");
            detail::set_open_line(py::none());
        });
}

// Build phase: builds the cell `name` with lm.get_component while the standard streams write
// into the log file at `log_path` (truncated first), and ends the log with the success line (told
// to `told`) or with "ERROR" and the traceback of an ordinary error. Anything else (an interrupt,
// a failure to open the log) leaves after the streams are restored and the log is closed.
inline CellBuild build_cell_with_log(Frame& f, py::handle name, py::handle log_path,
                                     CellLog& told) {
    CellBuild build{BuildOutcome::Failed, py::none(), py::none()};
    // Named before the log is truncated: a signal's handler that ends the process from here on
    // ends this log with its note.
    detail::tell_ending("cell_started", name, log_path);
    with_file(f.global("open")(log_path, "w"), [&](const py::object& log) {
        detail::with_log_known(log, [&] {
            detail::tolerate_names(log);
            detail::with_streams_to(log, f.global("sys"), [&] {
                auto failure = catch_ordinary([&] {
                    build.component = f.global("lm").attr("get_component")(name);
                    told.says_success = true;
                    f.global("print")(detail::success_line(name), py::arg("file") = log);
                });
                if (!failure)
                    return;
                build.error = failure->value();
                Handling handling(*failure);
                f.global("print")("ERROR", py::arg("file") = log);
                f.global("traceback").attr("print_exc")(py::arg("file") = log);
            });
        });
    });
    if (!build.error.is_none())
        build.outcome = BuildOutcome::Failed;
    else if (build.component.is_none())
        build.outcome = BuildOutcome::NoComponent;
    else
        build.outcome = BuildOutcome::Built;
    if (build.outcome != BuildOutcome::Built) detail::tell_ending("cell_done");  // its log is whole
    return build;
}

// Write phase, for a built cell once its success is reported: the component writes its GDS file
// while the standard streams append to the same log. Nothing is caught: an ordinary error travels
// on once the log, with the streams restored and closed, ends with a line that names it.
inline void write_cell_with_log(Frame& f, const CellBuild& build, py::handle gds_path,
                                py::handle log_path) {
    // The build is over once its GDS file is in place (vexlay tells velmora.cli.signals).
    detail::tell_ending("writing", gds_path);
    auto failure = catch_ordinary([&] {
        with_file(f.global("open")(log_path, "a"), [&](const py::object& log) {
            detail::with_log_known(log, [&] {
                detail::tolerate_names(log);
                detail::with_streams_to(log, f.global("sys"),
                                        [&] { build.component.attr("write_gds")(gds_path); });
            });
        });
    });
    if (!failure) return;
    detail::log_failed_write(f, *failure, log_path);
    throw *failure;
}

// Creates the folder of a cell's GDS path, then the folder of its log path, with every missing
// parent (an existing folder is accepted). `os` is looked up at each use.
inline void make_cell_folders(Frame& f, py::handle gds_path, py::handle log_path) {
    for (py::handle path : {gds_path, log_path}) {
        py::object folder = f.global("os").attr("path").attr("dirname")(path);
        f.global("os").attr("makedirs")(folder, py::arg("exist_ok") = true);
    }
}

// A build command's error mode, stripped and lower-cased: "continue" or "stop".
inline py::object normalised_on_error(py::handle on_error) {
    py::object mode =
        expect_str(py::reinterpret_borrow<py::object>(on_error).attr("strip")().attr("lower")());
    if (!equal(mode, py::str("continue")) && !equal(mode, py::str("stop"))) {
        py::object message = formatted("on_error should be 'continue' or 'stop'. Got: %U.", mode);
        raise(PyExc_ValueError, "%U", message.ptr());
    }
    return mode;
}

// Ends a command with typer.Exit(status).
[[noreturn]] inline void exit_command(Frame& f, int status) {
    py::object exit = f.global("typer").attr("Exit")(status);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exit.ptr())), exit.ptr());
    throw py::error_already_set();
}

// A build command's console line for one cell: prints its `progress` text (without a line end),
// builds the cell, prints "FAILED." or "SUCCESS. -> <gds path>" and writes the GDS file of a
// built cell. Returns the exit status that ends the command at once (1 when the command stops at
// a failure, whose text then goes to standard error; 2 for a build without component), or nothing
// to go on with the next cell.
inline std::optional<int> build_cell_on_console(Frame& f, py::handle progress, py::handle name,
                                                py::handle gds_path, py::handle log_path,
                                                py::handle on_error) {
    bool line_open = true;
    auto end_line = [&] {
        line_open = false;
        detail::set_open_line(py::none());
    };
    std::optional<int> status;
    with_cell_in_progress([&](CellLog& told) {
        // In progress from its console line on, so that a cut line always has its log note.
        detail::tell_ending("cell_started", name, log_path);
        detail::set_open_line(f.global("sys").attr("stdout"));
        f.global("print")(progress, py::arg("end") = "");
        status = detail::ending_line_when_interrupted(f, line_open, [&]() -> std::optional<int> {
            CellBuild build = build_cell_with_log(f, name, log_path, told);
            switch (build.outcome) {
            case BuildOutcome::Failed: {
                f.global("print")("FAILED.");
                end_line();
                if (!equal(on_error, py::str("stop")))
                    return std::nullopt;
                py::object message = text(build.error);  // before the stream is read
                f.global("print")(message, py::arg("file") = f.global("sys").attr("stderr"));
                return 1;
            }
            case BuildOutcome::NoComponent:
                f.global("print")("FAILED.");
                end_line();
                return 2;
            case BuildOutcome::Built: {
                // The log already says SUCCESS, so the GDS file is written even when the report
                // cannot be shown (a closed pipe, say); the report's error then travels on after
                // the write (an error of the write in its place, with it as context). An
                // interrupt abandons the write.
                auto failure = catch_ordinary([&] {
                    f.global("print")("SUCCESS.", py::arg("end") = " -> ");
                    f.global("print")(gds_path);
                    end_line();
                });
                {
                    std::optional<Handling> handling;
                    if (failure) handling.emplace(*failure);
                    write_cell_with_log(f, build, gds_path, log_path);
                }
                if (failure) throw *failure;
                return std::nullopt;
            }
            }
            return std::nullopt;
        });
    });
    return status;
}

}  // namespace rt
