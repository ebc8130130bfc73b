// latency_report: the tables and pictures of judged loopback runs (see LatencyReport.h and HELP).

#include "common/CommandLine.h"
#include "report/LatencyReport.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
const char* const TOOL = "latency_report";

const char* const HELP = R"(usage: latency_report rows ROWS OUT SECONDS CORES DATE
       latency_report clients ROWS OUT
       latency_report run-picture SERIES PNG
The tables and pictures of judged loopback runs.

  rows          ROWS holds bench/run.sh's rows, one a line:
                "name<TAB>condition<TAB>label<TAB>dir<TAB>series"; dir holds
                the row's judge.txt (ramp_judge's figures) and usage.txt
                ("ticks peak_rss_kb private_kb ran_ms processes"). Writes
                OUT/table.md, OUT/ratios.md and OUT/latency.gp (which draws
                OUT/latency.png: rows SECONDS long, run on CORES cores on
                DATE), and prints the limits, the table, loopcheck's samples
                outside its window and the ratios.
  clients       ROWS holds bench/clients.sh's rows, one a line: "name<TAB>dir";
                dir holds the row's judge.txt, cyclictest.txt (the baseline
                beside it) and the client's stdout and stderr. Writes
                OUT/table.md and prints it.
  run-picture   prints the gnuplot script that draws SERIES (ramp_judge
                --series) into PNG: scripts/run.sh's picture.
  -h, --help    print this text and exit

Exit status: 0 when done, 1 when a file cannot be read or written, 2 on a bad
command line.
)";

// The result tells whether the file could be opened, and text is replaced either way. An empty
// file still counts as read: inserting nothing sets the fail bit of the string stream, not that of
// the file stream.
bool ReadFile(const std::string& path, std::string& text)
{
    std::ifstream in(path);
    std::ostringstream read;
    read << in.rdbuf();
    text = read.str();
    return static_cast<bool>(in);
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    // The flush pushes buffered text out while its outcome can still be returned. Left to the
    // destructor, a failed last write, as on a full disk, would go unnoticed.
    return static_cast<bool>(out << text) && static_cast<bool>(out.flush());
}

std::string Contents(const std::string& path)
{
    // For a file that cannot be opened the text stays empty, so callers cannot tell a missing file
    // from an empty one.
    std::string text;
    (void)ReadFile(path, text);
    return text;
}

// Calls `each` with the fields of every line of a rows file that has `count` tab-separated fields,
// the last taking the rest of its line; lines with fewer are left out. False when the file cannot
// be read or `each` fails.
template <typename Each>
bool ForEachRow(const std::string& path, size_t count, Each each)
{
    std::ifstream in(path);
    if (!in)
    {
        return false;
    }
    for (std::string line; std::getline(in, line);)
    {
        std::istringstream text(line);
        // Sized up front because getline writes straight into fields[read]. The vector is new for
        // each line, so no field carries over from the line before.
        std::vector<std::string> fields(count);
        size_t read = 0;
        // Fields before the last end at a tab. The last one ends at a newline, which cannot occur
        // within a line, so it keeps any further tabs: with count 2, "jack<TAB>a<TAB>b" gives
        // "jack" and "a<TAB>b". An empty field before the last is accepted, but an empty last one
        // makes getline fail, and the line then counts as too short.
        while (read < count && std::getline(text, fields[read], read + 1 < count ? '\t' : '\n'))
        {
            ++read;
        }
        // A blank or short line never reaches the callback. When the callback fails, reading stops
        // at once and later lines are not looked at.
        if (read == count && !each(fields))
        {
            return false;
        }
    }
    return true;
}

// name, condition, label, dir (judge.txt, usage.txt), series.
bool ReadRows(const std::string& path, std::vector<report::Row>& rows)
{
    return ForEachRow(path, 5, [&](const std::vector<std::string>& fields) {
        report::Row row;
        row.name = fields[0];
        row.condition = fields[1];
        row.label = fields[2];
        // A missing judge.txt does not reject the row: its text is parsed as empty. A missing
        // usage.txt does reject it, below.
        row.figures = report::ParseFigures(Contents(fields[3] + "/judge.txt"));
        row.series = fields[4];
        std::ifstream usage(fields[3] + "/usage.txt");
        // Needs four numbers in this order. The process count that follows them in usage.txt is
        // left unread.
        if (!(usage >> row.ticks >> row.peakRssKb >> row.privateKb >> row.ranMs))
        {
            (void)std::fprintf(stderr, "latency_report: cannot read %s/usage.txt\n", fields[3].c_str());
            return false;
        }
        // Reached only with usage figures in place, so no half-filled row gets into the tables.
        rows.push_back(row);
        return true;
    });
}

// name, dir (judge.txt, cyclictest.txt, stdout, stderr). A file the run did not leave counts as
// empty, as it would for cat and grep.
bool ReadClientRows(const std::string& path, std::vector<report::ClientRow>& rows)
{
    // The callback accepts every row, so this fails only when the rows file itself cannot be
    // opened.
    return ForEachRow(path, 2, [&](const std::vector<std::string>& fields) {
        const std::string& dir = fields[1];
        report::ClientRow row;
        row.name = fields[0];
        row.figures = report::ParseFigures(Contents(dir + "/judge.txt"));
        row.baseline = report::ParseCyclictest(Contents(dir + "/cyclictest.txt"));
        row.ownXruns = report::OwnXruns(row.name, Contents(dir + "/stdout"), Contents(dir + "/stderr"));
        rows.push_back(row);
        return true;
    });
}

int Clients(const std::string& rowsPath, const std::string& out)
{
    std::vector<report::ClientRow> rows;
    if (!ReadClientRows(rowsPath, rows))
    {
        (void)std::fprintf(stderr, "latency_report: cannot read the rows in %s\n", rowsPath.c_str());
        return 1;
    }
    // Built once, so the file and the terminal get the same text. It is printed only after the
    // write succeeded, and a failed run leaves stdout empty.
    const std::string table = report::ClientTable(rows);
    if (!WriteFile(out + "/table.md", table))
    {
        (void)std::fprintf(stderr, "latency_report: cannot write into %s\n", out.c_str());
        return 1;
    }
    (void)std::fputs(table.c_str(), stdout);
    return 0;
}

// A whole number from 0 to INT_MAX.
bool ParseCount(const std::string& text, int& count)
{
    // Parsed into a wider type so that the range can be checked before narrowing: 2147483648 is
    // refused here, where an int could not hold it. On failure count keeps its old value.
    long long value = 0;
    if (!command_line::ParseInteger(text.c_str(), value) || value < 0 || value > INT_MAX)
    {
        return false;
    }
    count = static_cast<int>(value);
    return true;
}
} // namespace

// Checks the command and its operand count first, then branches: run-picture and clients return
// early, and the rest of the function is the rows command.
int main(int argc, char** argv)
{
    const option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Options come before the command; all after it are its operands.
    opterr = 0;
    // The '+' stops parsing at the first operand, so a later operand that begins with '-' is not
    // taken for an option.
    for (int c; (c = getopt_long(argc, argv, "+:h", options, nullptr)) != -1;)
    {
        if (c != 'h')
        {
            return command_line::Fail(TOOL, command_line::OptionError(c, options, argv));
        }
        (void)std::fputs(HELP, stdout);
        return 0;
    }
    const std::vector<std::string> args(argv + optind, argv + argc);
    if (args.empty())
    {
        return command_line::Fail(TOOL, "no command given (rows, clients or run-picture)");
    }
    const std::string& command = args[0];
    // Zero stands for an unknown command, which works because each known command takes at least
    // two operands.
    const size_t operands = command == "rows" ? 5 : command == "clients" || command == "run-picture" ? 2 : 0;
    if (operands == 0)
    {
        return command_line::Fail(TOOL, "unknown command '" + command + "'");
    }
    // The command itself is in args, hence the one added: "rows a b" has size 3 and is reported as
    // 2 operands, not 5. Past this check, every args index used below exists.
    if (args.size() != operands + 1)
    {
        return command_line::Fail(TOOL, command + " takes " + std::to_string(operands) + " operands, not " +
                                            std::to_string(args.size() - 1));
    }
    if (command == "run-picture")
    {
        // The script goes to stdout and nothing is written to PNG here; that is left to gnuplot
        // when it runs the script.
        std::fputs(report::RunPicture(args[1], args[2]).c_str(), stdout);
        return 0;
    }
    if (command == "clients")
    {
        return Clients(args[1], args[2]);
    }
    report::PictureOptions picture;
    // Both numbers are checked before any row is read, so a bad command line leaves OUT untouched.
    if (!ParseCount(args[3], picture.seconds))
    {
        return command_line::Fail(TOOL, "SECONDS takes a whole number, not '" + args[3] + "'");
    }
    if (!ParseCount(args[4], picture.cores))
    {
        return command_line::Fail(TOOL, "CORES takes a whole number, not '" + args[4] + "'");
    }
    std::vector<report::Row> rows;
    if (!ReadRows(args[1], rows))
    {
        std::fprintf(stderr, "latency_report: cannot read the rows in %s\n", args[1].c_str());
        return 1;
    }
    const std::string& out = args[2];
    // Only the path that the gnuplot script draws into; the picture itself is not made here.
    picture.png = out + "/latency.png";
    picture.date = args[5];
    // Row ticks are in the kernel's clock ticks, and this rate turns them into seconds: at 100 a
    // second, 250 ticks are 2.5 s of CPU time.
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const std::string table = report::Table(rows, ticksPerSecond);
    const std::string ratios = report::Ratios(rows, ticksPerSecond);
    // Writing stops at the first failure, and files already written stay in OUT.
    if (!WriteFile(out + "/table.md", table) || !WriteFile(out + "/ratios.md", ratios) ||
        !WriteFile(out + "/latency.gp", report::BenchPicture(rows, picture)))
    {
        std::fprintf(stderr, "latency_report: cannot write into %s\n", out.c_str());
        return 1;
    }
    std::printf("%s\n%s", report::LimitsText().c_str(), table.c_str());
    const std::string window = report::WindowLine(rows);
    // Without loopcheck rows the line is empty, and skipping it avoids a stray blank line before
    // the ratios.
    if (!window.empty())
    {
        std::printf("\n%s", window.c_str());
    }
    std::printf("\n%s", ratios.c_str());
    return 0;
}
