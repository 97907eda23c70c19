/*
 * Holds the fixed table of built-in tools: their names, the descriptions the model reads, and the
 * rules for read-only use, availability and result size. The rows are built once, on first use,
 * and stay in place, so references and pointers to them remain valid. Lookup by kind uses the enum
 * value as the index, which makes the order of the rows part of the contract; lookup by name scans
 * them. For some tools read-only depends on the call, and the input's operation or action is then
 * compared with a list of reading ones.
 */
#include <qorva_tools/framework/catalog.hpp>

#include <qorva_base/text.hpp>
#include <qorva_tools/shell/bash_tool.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace qorva_tools {
namespace {

// Descriptions as the model reads them. Each is one text, split into adjacent literals only
// for line length; nothing between the pieces.

constexpr std::string_view text_read =
    "Reads a file from the local filesystem. Returns content with line numbers.\n"
    "\n"
    "Usage:\n"
    "- The file_path parameter must be an absolute path, not a relative path.\n"
    "- By default, it reads the entire file. Use offset and limit for partial reads on "
    "large files.\n"
    "- Results are returned with line numbers (1-based) followed by a tab and the line "
    "content.\n"
    "- Binary files return \"(binary file, N bytes)\" instead of content.\n"
    "- This tool can only read files, not directories. To list a directory, use Bash "
    "with ls.";

// WriteTool backs this text: it replaces the whole content, its plain execute creates missing
// parents, and it refuses a file that read_rule reports as changed on disk. Change the text
// together with that code.
constexpr std::string_view text_write =
    "Writes content to a file, creating parent directories if needed.\n"
    "\n"
    "Usage:\n"
    "- This tool overwrites the existing file completely (not append).\n"
    "- If the file already exists, you must use Read first to see its current content.\n"
    "- Prefer Edit over Write for modifying existing files — Edit only sends the diff.\n"
    "- Use Write only for creating new files or complete rewrites.";

// The line that prefers Edit over Write stands word for word in text_write too, so the model meets
// the same advice whichever tool it looks at; keep the two in step.
constexpr std::string_view text_edit =
    "Performs exact string replacements in files.\n"
    "\n"
    "Usage:\n"
    "- You must use the Read tool first before editing a file.\n"
    "- The old_string must be unique in the file. If multiple matches exist, the edit "
    "will fail. Provide more surrounding context to make it unique, or use replace_all "
    "to change every occurrence.\n"
    "- Use replace_all for renaming variables or replacing all instances of a string.\n"
    "- Prefer Edit over Write for modifying existing files — Edit only sends the diff.\n"
    "- When matching text from Read output, preserve the exact indentation (tabs/spaces).";

constexpr std::string_view text_glob =
    "Fast file pattern matching tool that works with any codebase size.\n"
    "\n"
    "- Supports glob patterns like \"**/*.rs\" or \"src/**/*.ts\".\n"
    "- Returns matching file paths sorted by modification time (newest first).\n"
    "- Returns at most 100 results. Only returns files, not directories.\n"
    "- The path parameter defaults to the current working directory.\n"
    "- Use this tool when you need to find files by name or extension patterns.";

// Four backslashes in the source become two in the text, so the model reads fn\\s+\\w+, which is
// the regex fn\s+\w+ as written inside a JSON string.
constexpr std::string_view text_grep =
    "Searches file contents using regex patterns (powered by ripgrep).\n"
    "\n"
    "IMPORTANT: ALWAYS use this Grep tool for content search. NEVER run grep or rg as a "
    "Bash command.\n"
    "\n"
    "- Supports full regex syntax (e.g., \"log.*Error\", \"fn\\\\s+\\\\w+\").\n"
    "- Use the glob parameter to filter by file pattern (e.g., \"*.rs\").\n"
    "- Output is truncated to 250 lines.\n"
    "- Set case_insensitive to true for case-insensitive search.";

// The allowed names are spelled exactly as in the rows, and find_catalog_entry compares letter
// case, so read would not match Read. The ${...} reference is plain text to C++; nothing is filled
// in here.
constexpr std::string_view text_script =
    "Run a typed sequence of built-in tools in one call. Each step has an id, a tool "
    "name (allow-list: Read, Write, Edit, Grep, Glob, Bash, RepoMap), and an input "
    "object. Later steps reference earlier outputs via '${stepId.path.to.field}'. The "
    "host sees one ToolResult; the full per-step trace lands in observability.";

// Six of the twelve operations named here are the reading ones that catalog_read_only accepts for
// Git. A new reading operation has to be added in both places, or it is treated as one that
// writes.
constexpr std::string_view text_git =
    "Read or mutate git state in the current repo. Pass an `op` field naming the "
    "operation (status | diff | log | blame | add_all | add_paths | commit | "
    "branch_current | branch_list | branch_checkout | stash_save | stash_pop). Read-only "
    "ops are safe to run in parallel. Commit requires a non-empty `message`. Optional "
    "`cwd` overrides the working directory.";

// Offsets count from 0 but validate reports lines from 1: a line reported as 7 is fetched by slice
// with offset 6 and limit 1.
constexpr std::string_view text_jsonl =
    "Works with JSON Lines (.jsonl) files — newline-delimited JSON — in a "
    "large-file-friendly, streaming way (the file is never loaded whole).\n"
    "\n"
    "operation:\n"
    "- \"slice\": return `limit` lines starting at `offset` (0-based).\n"
    "- \"head\": like slice with offset defaulting to 0.\n"
    "- \"count\": return the total number of lines.\n"
    "- \"filter\": return lines whose top-level JSON object has key == value.\n"
    "- \"validate\": report 1-based line numbers of malformed JSON lines.\n"
    "\n"
    "file_path must be an absolute path.";

// Both page numbers count from 1 and the end is included, so start_page 3 with end_page 5 asks for
// three pages.
constexpr std::string_view text_pdf_extract =
    "Extracts plain text from a PDF file on the local filesystem. Read-only.\n"
    "\n"
    "Usage:\n"
    "- file_path must be an absolute path to a .pdf file.\n"
    "- Omit start_page and end_page to extract the whole document.\n"
    "- Provide start_page (1-based) to extract from that page onward;\n"
    "add end_page (1-based, inclusive) to bound the range.\n"
    "- Output is truncated if the extracted text is very large.\n"
    "- This tool never modifies the PDF.";

// Read-only is said of the archive itself. An extract still writes into dest_dir, which is why the
// row is decided per call and catalog_read_only says true for list alone.
constexpr std::string_view text_archive =
    "Read-only archive handling for zip and tar archives.\n"
    "\n"
    "Actions:\n"
    "- list: enumerate archive entries with their uncompressed sizes.\n"
    "- extract: extract all entries into a destination directory.\n"
    "\n"
    "Usage:\n"
    "- Supports .zip, .tar, .tar.gz, and .tgz (format detected by extension).\n"
    "- This tool NEVER creates or modifies archives — it is read-only.\n"
    "- archive_path and (for extract) dest_dir must be absolute paths.\n"
    "- Entries with `..` traversal or absolute paths are rejected (zip-slip safe).";

constexpr std::string_view text_markdown_table =
    "Format or lint Markdown (GitHub-flavored) tables in a block of text. Two "
    "operations:\n"
    "\n"
    "1. format — reformats every well-formed table so columns are padded to a uniform "
    "width and the separator row is normalized. Non-table text, and any malformed table, "
    "passes through unchanged.\n"
    "2. lint — reports malformed tables (missing separator row, or a row whose column "
    "count differs from the header) as a list of defects with 1-based line numbers.\n"
    "\n"
    "Pure string processing — no files are read or written.";

constexpr std::string_view text_email_parse =
    "Parses an email file on the local filesystem and reports its structured fields. "
    "Read-only.\n"
    "\n"
    "Usage:\n"
    "- file_path must be an absolute path to a .eml or .mbox file.\n"
    "- A .eml file is parsed as a single message: From, To, Cc, Subject,\n"
    "Date, plain-text body, and attachment names/sizes.\n"
    "- A .mbox file is parsed as a mailbox: a one-line summary per\n"
    "message plus each message's attachment list.\n"
    "- Attachment CONTENTS are never read or returned — only the\n"
    "attachment name and byte size.\n"
    "- Large bodies are truncated.\n"
    "- This tool never modifies the file.";

// The defaults 100 and 50 repeat default_file_limit and default_symbol_limit of the RepoMap tool.
// No constant links them, so change them together. The query filter there ignores letter case and
// works on single rendered lines.
constexpr std::string_view text_repo_map =
    "Return a compact, queryable index of the repository's symbols (Rust + TypeScript). "
    "Parameters: `query` (substring filter), `file_limit` (cap rendered files, default "
    "100), `symbol_limit` (cap symbols per file, default 50). Read-only.";

// The row says read-only for every call, without a look at the query. That rests on mutating
// statements being rejected as the text says; allowing one would call for a per-call rule.
constexpr std::string_view text_sql_query =
    "Run a read-only SQL query against a SQLite database and return the results as a "
    "text table. The 'database' argument is a SQLite file path (or ':memory:' for a "
    "throwaway database). Only SELECT-style queries are allowed: "
    "INSERT/UPDATE/DELETE/DROP and other mutating statements are rejected. Large result "
    "sets are truncated to a row and byte cap. Postgres/MySQL are not supported.";

constexpr std::string_view text_postgres_schema =
    "Introspect a Postgres database schema (read-only). Use operation='list_tables' to "
    "list base tables in a schema, 'list_columns' to list a table's columns, or "
    "'list_foreign_keys' to list a table's foreign-key constraints. Queries the standard "
    "information_schema views.";

// The verbs are prose here. The row leaves read-only to the call, but catalog_read_only has no
// case for kubectl and answers nullopt, so editing this list changes no answer there.
constexpr std::string_view text_kubectl =
    "Runs the host `kubectl` CLI restricted to READ-ONLY verbs only. Allowed verbs: get, "
    "describe, logs, top, version, cluster-info, api-resources, explain. Every mutating "
    "verb (apply, delete, create, edit, patch, scale, rollout, exec, cp, drain, cordon, "
    "label, annotate, ...) is rejected before execution.\n"
    "\n"
    "Parameters:\n"
    "- verb: the kubectl subcommand (must be in the read-only list).\n"
    "- args: array of extra arguments (resource type/name, -o flags, label selectors, "
    "etc.).\n"
    "- namespace: optional, becomes --namespace.\n"
    "- context: optional, becomes --context.\n"
    "\n"
    "The command runs inside the sandbox. Requires kubectl to be installed and a working "
    "kubeconfig on the host.";

// The verb alone tells reading from writing, so it is asked for separately. In gcloud compute
// instances list it is list; the first word, compute, would say nothing about writing. As with
// kubectl, catalog_read_only answers nullopt.
constexpr std::string_view text_gcloud =
    "Runs the host `gcloud` (Google Cloud) CLI with READ-ONLY operations only.\n"
    "\n"
    "A gcloud command's verb is the LAST word of the command group, e.g. `gcloud compute "
    "instances list` (group=[compute, instances], verb=list) or `gcloud projects "
    "describe` (group=[projects], verb=describe).\n"
    "\n"
    "Only read-only verbs are permitted: list, describe, info, versions, and get-* / "
    "describe-* families (e.g. get-iam-policy). Mutating verbs (create, delete, update, "
    "set-*, add-*, remove-*, deploy, enable, disable, reset, start, stop) are rejected "
    "before execution.\n"
    "\n"
    "Provide the command group, the verb, optional positional args, and optional "
    "--project / --format flag values separately.";

// The model supplies at most four choices; the fifth, Other, is not one of them. The row is
// read-only for every call, so the tool stays usable where writing tools are not.
constexpr std::string_view text_clarify =
    "Ask the user a question when you need clarification, feedback, or a decision before "
    "proceeding. Supports two modes:\n"
    "\n"
    "1. Multiple choice — provide up to 4 choices. The user picks one or types their own "
    "answer via a 5th 'Other' option.\n"
    "2. Open-ended — omit choices entirely. The user types a free-form response.\n"
    "\n"
    "Use this tool when:\n"
    "- The task is ambiguous and you need the user to choose an approach\n"
    "- You want post-task feedback ('How did that work out?')\n"
    "- You want to offer to save a skill or update memory\n"
    "- A decision has meaningful trade-offs the user should weigh in on\n"
    "\n"
    "Do NOT use this tool for simple yes/no confirmation of dangerous commands. Prefer "
    "making a reasonable default choice yourself when the decision is low-stakes.";

// Covers much the same ground as clarify, so the two texts have to draw the line between them:
// answers that can be listed belong here, open questions there. The label itself is the result, so
// it has to make sense on its own.
constexpr std::string_view text_ask_user_question =
    "Ask the user a structured question with multiple-choice options. The selected "
    "option's label becomes the tool result. Use when you need a discrete decision "
    "before proceeding (mode choice, file selection, yes/no with context). Prefer this "
    "over freeform clarification when the answer space is enumerable.";

// With items a and b in the list, sending b and c with merge=true leaves a, the updated b and c;
// with merge=false it leaves b and c. The row is never read-only, so a call without parameters,
// which just reads, counts as writing too.
constexpr std::string_view text_todo =
    "Manage your task list for the current session. Use for complex tasks with 3+ steps "
    "or when the user provides multiple tasks. Call with no parameters to read the "
    "current list.\n"
    "\n"
    "Writing:\n"
    "- Provide 'todos' array to create/update items\n"
    "- merge=false (default): replace the entire list with a fresh plan\n"
    "- merge=true: update existing items by id, add any new ones\n"
    "\n"
    "Each item: {id: string, content: string, status: "
    "pending|in_progress|completed|cancelled}\n"
    "List order is priority. Only ONE item in_progress at a time.\n"
    "Mark items completed immediately when done. If something fails, cancel it and add a "
    "revised item.\n"
    "\n"
    "Always returns the full current list.";

// The limits of 5 sub-agents, 200 turns and 4096 tokens are written out as prose. No constant
// feeds them, so whoever changes a limit has to change this text by hand.
constexpr std::string_view text_spawn =
    "Spawn one or more sub-agents to handle tasks in parallel. Each sub-agent has its "
    "own conversation context and tool access.\n"
    "\n"
    "- Maximum 5 sub-agents per call.\n"
    "- Each sub-agent runs up to 200 conversation turns with a 4096 token output limit.\n"
    "- Use for independent, parallelizable tasks (e.g., searching different modules, "
    "running separate analyses).\n"
    "- Do NOT use for tasks that need shared state or sequential coordination.";

constexpr std::string_view text_delegate =
    "Spawn one or more focused subagents to work on delegated tasks in isolated "
    "contexts. Each subagent gets its own conversation, tool set, and turn budget; only "
    "the final summary is returned to the parent.\n"
    "\n"
    "Two modes:\n"
    "- Single: provide `goal` (+ optional `context`, `toolsets`).\n"
    "- Batch:  provide `tasks` array (each entry has its own `goal`, `context`, "
    "`toolsets`). Up to 5 run concurrently.\n"
    "\n"
    "Subagents do not share the parent's conversation history — pass any needed file "
    "paths, error messages, or constraints via `context`.";

// The quotes in the Pipeline example are escaped for C++; the model reads plain double quotes, as
// a RON string needs. In the same example, inputs.changed_files is the key changed_files of the
// optional inputs object.
constexpr std::string_view text_workflow =
    "Run a multi-stage agent Weftline described inline in RON. The Weftline lowers to an "
    "execution graph and runs each stage through the same sub-agent dispatch path as "
    "Spawn, threading each stage's output into the next.\n"
    "\n"
    "- Provide the Weftline as a RON string in the `workflow` parameter (its root "
    "document is `Workflow(...)`).\n"
    "- Optionally provide an `inputs` object as the workflow's initial state; its keys "
    "become readable state refs, e.g. a `Pipeline(over: \"changed_files\")` stage "
    "consumes `inputs.changed_files`. Omit it to start from empty state.\n"
    "- Stages run in dependency order; sibling stages (a fan-out) run concurrently and "
    "aggregate.\n"
    "- Returns the final workflow state plus a per-stage summary.\n"
    "- Invalid RON returns a typed parse error (the workflow does not run).";

constexpr std::string_view text_skill =
    "Invoke a named skill by name. Use the skill name exactly as listed in the system "
    "prompt. Optionally pass arguments as a single string.";

// This tool must not be deferred itself, or the model would have nothing with which to load the
// deferred ones. In the rows that flag is set for EnterPlanMode and ExitPlanMode alone.
constexpr std::string_view text_tool_search =
    "Search for deferred tools and load their full schema. Use this before calling any "
    "deferred tool.";

// Names ExitPlanMode by its catalog name, so renaming that row means changing this text.
constexpr std::string_view text_enter_plan_mode =
    "Enter plan mode to focus on reading code and creating an implementation plan. While "
    "in plan mode, only read-only tools are available. Use ExitPlanMode when your plan "
    "is ready.";

// The row has to stay read-only for every call: plan mode offers read-only tools alone, so a
// writing rule would take away the very tool meant for leaving it.
constexpr std::string_view text_exit_plan_mode =
    "Exit plan mode after completing your implementation plan. This restores full tool "
    "access so you can begin implementing the plan.";

constexpr std::string_view text_session_search =
    "Search your long-term memory of past conversations. Returns ranked previews of past "
    "session episodes matching the query. Use proactively when the user references prior "
    "work (\"we did this before\", \"remember when\", \"last time\") or asks about a "
    "topic that isn't in the current context. Search syntax mirrors FTS — keywords "
    "joined with OR for broad recall, phrases for exact match. Returns up to `limit` "
    "hits (default 3, max 5) ordered by relevance.";

constexpr std::string_view text_record_episode =
    "Record a meaningful event into your long-term episodic memory so future sessions "
    "can recall it. Use when something worth remembering happens — a decision made, a "
    "problem solved, a user preference learned, a milestone reached. Provide a concise "
    "`summary` (one or two sentences). Episodes are timestamped and retrieved later via "
    "memory search; do NOT log routine or trivial turns. Defaults to the project tier "
    "(cross-session, this project).";

// Subject and predicate together act as the key. After user, prefers, tabs a later user, prefers,
// spaces replaces it, while user, uses, spaces would stand beside it.
constexpr std::string_view text_assert_fact =
    "Record a durable semantic fact as a (subject, predicate, object) triple into "
    "long-term memory. Use when a new lasting truth emerges that should outlive this "
    "session — e.g. subject='user', predicate='prefers', object='tabs over spaces', or "
    "subject='project', predicate='deploys_to', object='Vercel'. A later fact about the "
    "same subject+predicate supersedes the old one automatically. Defaults to the "
    "project tier. Do NOT assert ephemeral or uncertain claims.";

// Several actions share one tool and the row is never read-only, so action='list' is treated as
// writing too. A per-call answer would need PerCall in the row and a case in catalog_read_only.
constexpr std::string_view text_cronjob =
    "Manage scheduled cron jobs with a single compressed tool.\n"
    "\n"
    "Use action='create' to schedule a new job from a prompt or one or more skills.\n"
    "Use action='list' to inspect jobs.\n"
    "Use action='update', 'pause', 'resume', 'remove', or 'run' to manage an existing "
    "job.\n"
    "\n"
    "To stop a job the user no longer wants: first action='list' to find the job_id, "
    "then action='remove' with that job_id. Never guess job IDs — always list first.\n"
    "\n"
    "Jobs run in a fresh session with no current-chat context, so prompts must be "
    "self-contained. If skills are provided on create, the future cron run loads those "
    "skills in order, then follows the prompt as the task instruction. On update, "
    "passing skills=[] clears attached skills.\n"
    "\n"
    "Important safety rule: cron-run sessions should not recursively schedule more cron "
    "jobs.";

constexpr std::string_view text_quorvel_status =
    "Return a JSON snapshot of the Quorvel runtime — model, profile, gateway URL, daemon "
    "health, cost totals, and recent telemetry counts (PRD-1 §4.3). Read-only; safe to "
    "call any time.";

constexpr std::string_view text_quorvel_telemetry_query =
    "Query the Quorvel structured telemetry event log (PRD-1 §4.2). Read-only. Returns "
    "up to `limit` events newer than `since`, filtered by optional event_type / "
    "tool_name / success.";

constexpr std::string_view text_image_inspect =
    "Inspects an image file's metadata. Read-only — never modifies the image.\n"
    "\n"
    "Reports:\n"
    "- pixel dimensions (width x height),\n"
    "- detected format (PNG, JPEG, GIF, BMP, WebP, TIFF, ...),\n"
    "- color type (e.g. Rgb8, Rgba8, L8),\n"
    "- EXIF metadata if present (camera make/model, capture time,\n"
    "orientation, exposure, GPS, ...).\n"
    "\n"
    "Usage:\n"
    "- file_path must be an absolute path to an image file.\n"
    "- Only the format header is read; large images are inspected cheaply.\n"
    "- Absence of EXIF is reported as 'EXIF: none', not an error.";

constexpr std::string_view text_vision_analyze =
    "Analyze images using AI vision. Provides a comprehensive description of the image "
    "and answers a specific question about its content. Supports http:// and https:// "
    "URLs; private/internal addresses and policy-blocked hosts are rejected. Accepted "
    "formats: PNG, JPEG, GIF, BMP, WEBP. Hard size cap: 20 MB.";

// Sends the model to vision_analyze by that exact catalog name, so a rename of that row has to
// reach this text.
constexpr std::string_view text_video_analyze =
    "Analyze a video from a URL or local file path using a multimodal model. Sends the "
    "video to a video-capable model (e.g. Gemini) for understanding. Use this for video "
    "files — for images, use vision_analyze instead. Supports mp4, webm, mov, avi, mkv, "
    "mpeg formats. Note: large videos (>20 MB) may be slow; max ~50 MB.";

// A data URL carries the whole image inside the result. The row's cap is therefore 10489856 where
// most rows have 50000, which would cut such a result short.
constexpr std::string_view text_image_generate =
    "Generate high-quality images from text prompts. Uses the configured image-gen "
    "provider (Google Imagen, OpenAI DALL-E, or FAL FLUX 2 Pro). Returns a single image "
    "URL or data URL. Display it via markdown: ![desc](URL).";

// One of the two sources is expected, not both. The voice_mode tool hands over its recording as a
// path, which fits audio_path.
constexpr std::string_view text_transcribe_audio =
    "Transcribe speech to text from an audio file. Provide EITHER `audio_path` (local "
    "file) OR `audio_url` (http/https URL — private/internal addresses are rejected). "
    "Optionally pass `language` as an ISO-639-1 code (e.g. \"en\") to hint the model. "
    "Supported formats: MP3, MP4/M4A, AAC, WAV, OGG, WEBM, FLAC. Hard size cap: 25 MB.";

// The result is a path and not the audio, so it fits the smallest cap in the table, 4096. The row
// is never read-only, since a call produces a file.
constexpr std::string_view text_text_to_speech =
    "Synthesize speech audio from text using a configured TTS provider (edge, "
    "elevenlabs, openai, minimax, xai, mistral, or piper). Returns the path to the "
    "generated audio file. Supports mp3, wav, and opus (.ogg) output formats.";

// The status action has no side effects, yet the row is never read-only: the rule is set for the
// whole tool, so a status call is treated like a start.
constexpr std::string_view text_voice_mode =
    "Toggle the voice-mode session helper or query its state. Actions: 'toggle_record' "
    "(start if idle, stop+keep wav if live), 'start' / 'stop' / 'cancel' (explicit "
    "verbs), 'status' (report is_recording + rms without side effects). When a recording "
    "is captured the tool returns the wav path so a downstream transcribe_audio call can "
    "pick it up.";

// The one row with the SearchBackend availability rule. Its three operations fetch and do not
// write, so a fixed read-only rule covers them.
constexpr std::string_view text_web =
    "Search the web, extract content from specific URLs, or crawl a site. Set "
    "`operation` to one of `search`, `extract`, or `crawl`. SSRF defense and "
    "website-policy blocklist are enforced on every URL; private addresses, blocked "
    "hosts, and URLs that contain apparent API keys are rejected before any backend call.";

constexpr std::string_view text_spotify_search =
    "Search the Spotify catalog for tracks, albums, artists, playlists, shows, or "
    "episodes.";

constexpr std::string_view text_spotify_albums = "Fetch Spotify album metadata or album tracks.";

constexpr std::string_view text_spotify_playback =
    "Control Spotify playback, inspect the active playback state, or fetch recently "
    "played tracks.";

// An input without an action is judged as looking at the queue, not as adding to it.
constexpr std::string_view text_spotify_queue =
    "Inspect the user's Spotify queue or add an item to it.";

constexpr std::string_view text_spotify_devices =
    "List Spotify Connect devices or transfer playback to a different device.";

// The kind member picks tracks or albums and has no part in the read-only answer, which rests on
// action alone. Here a missing action does not count as reading.
constexpr std::string_view text_spotify_library =
    "List, save, or remove the user's saved Spotify tracks or albums. Use `kind` to "
    "select which.";

// Listing and inspecting match the actions list and get in catalog_read_only. Any other action, or
// none, counts as writing.
constexpr std::string_view text_spotify_playlists =
    "List, inspect, create, update, and modify Spotify playlists.";

// This is what to poll after meet_join, which returns before the bot is in the call. Its row is
// read-only, so polling counts as reading.
constexpr std::string_view text_meet_status =
    "Report the current Meet session state — whether the bot is alive, has joined, is "
    "sitting in the lobby, number of transcript lines captured, and last-caption "
    "timestamp.";

constexpr std::string_view text_meet_transcript =
    "Read the scraped transcript for the active Meet session. Returns the full "
    "transcript unless 'last' is set, in which case returns the last N caption lines "
    "only.";

constexpr std::string_view text_meet_say =
    "Speak text into the active Meet call. Requires the active meeting to have been "
    "joined with mode='realtime'. The text is queued to the bot's TTS / audio bridge; "
    "the generated audio is streamed into the browser's fake microphone. Returns "
    "immediately — actual speech lags by a couple of seconds.";

constexpr std::string_view text_meet_leave =
    "Leave the active Meet call cleanly, stop caption scraping, and finalize the "
    "transcript file. Safe to call when no meeting is active — returns success=false "
    "with a reason.";

// Three of the four operations read; call_service is the one that catalog_read_only answers with
// false. The match there is exact, so the names must keep this spelling in both places.
constexpr std::string_view text_homeassistant =
    "Control and inspect a Home Assistant smart-home instance. Supports four operations: "
    "'list_entities' (filter by domain/area), 'get_state' (one entity), 'list_services' "
    "(discover what actions are available), and 'call_service' (turn_on, turn_off, "
    "set_temperature, etc.). High-risk service domains (shell_command, command_line, "
    "python_script, pyscript, hassio, rest_command) are blocked at the dispatch layer.";

// The literal holds Chinese characters, so in UTF-8 size() counts bytes and not characters: 元宝
// alone takes 6. The row is decided per call, but catalog_read_only has no case for it and answers
// nullopt.
constexpr std::string_view text_yuanbao =
    "Tencent Yuanbao (元宝 / Pai 派) platform toolset. Use 'action' to select the "
    "operation: query_group_info (group name/owner/member count), query_group_members "
    "(list / find / list_bots — required before @mentioning), search_sticker (find a TIM "
    "face / 贴纸 by keyword), send_sticker (deliver a TIMFaceElem — prefer over inline "
    "emoji), send_dm (private message a group member, with optional media).";

// A target splits into platform, chat and thread: telegram:-1001234567890:17585 is chat
// -1001234567890, topic 17585. In the Matrix example the second colon belongs to the room id
// !roomid:matrix.org, so counting colons does not show whether a thread is given.
constexpr std::string_view text_send_message =
    "Send a message to a connected messaging platform.\n"
    "\n"
    "Target format: 'platform' (uses host's default channel), 'platform:chat_id', or "
    "'platform:chat_id:thread_id' for Telegram topics / Discord threads. Examples: "
    "'telegram', 'telegram:-1001234567890:17585', 'discord:999888777:555444333', "
    "'slack:C012ABCDE', 'matrix:!roomid:matrix.org'. Supported platforms: telegram, "
    "discord, slack, whatsapp, signal, bluebubbles, qqbot, matrix, mattermost, "
    "homeassistant, dingtalk, feishu, wecom, wecom_callback, weixin, email, sms.";

// Stands last among the texts, while its row comes before those of the other Meet tools. The order
// of these constants is free; that of the rows is not.
constexpr std::string_view text_meet_join =
    "Join a Google Meet call and start scraping live captions into a transcript. Only "
    "meet.google.com URLs are accepted; no calendar scanning, no auto-dial. Spawns a "
    "headless browser bot that runs in parallel — returns immediately. Poll with "
    "meet_status and read captions with meet_transcript. The agent must announce itself "
    "in the meeting (no automatic consent announcement).";

// One entry makes one line of the description, in this order. Nine of the fourteen are also listed
// in catalog_read_only as reading; a new entry left out there counts as writing. Raise the size
// with the list: too small does not compile, too large adds lines without a name.
constexpr std::array<DiscordOperation, 14> discord_operation_list{{
    {"list_guilds", "()", "list servers the bot is in"},
    {"server_info", "(guild_id)", "server details + member counts"},
    {"list_channels", "(guild_id)", "all channels grouped by category"},
    {"channel_info", "(channel_id)", "single channel details"},
    {"list_roles", "(guild_id)", "roles sorted by position"},
    {"member_info", "(guild_id, user_id)", "lookup a specific member"},
    {"search_members", "(guild_id, query)", "find members by name prefix"},
    {"fetch_messages", "(channel_id)", "recent messages; optional before/after snowflakes"},
    {"list_pins", "(channel_id)", "pinned messages in a channel"},
    {"pin_message", "(channel_id, message_id)", "pin a message"},
    {"unpin_message", "(channel_id, message_id)", "unpin a message"},
    {"create_thread", "(channel_id, name)", "create a public thread; optional message_id anchor"},
    {"add_role", "(guild_id, user_id, role_id)", "assign a role"},
    {"remove_role", "(guild_id, user_id, role_id)", "remove a role"},
}};

// Ends with a line feed, so the first operation starts on its own line.
constexpr std::string_view discord_head =
    "Query and manage a Discord server via the REST API.\n\nAvailable actions:\n";
// Begins with two line feeds: the first ends the last operation's line, the second leaves a blank
// line.
constexpr std::string_view discord_tail =
    "\n\nCall list_guilds first to discover guild_ids, then list_channels for channel_ids. "
    "Runtime errors will tell you if the bot lacks a specific per-guild permission (e.g. "
    "MANAGE_ROLES for add_role).";

// Has to equal the number of ToolKind values. More rows than this do not compile, but fewer leave
// empty entries at the end.
constexpr std::size_t catalog_size = 64;
// Catches a kind added before ToolSearch without a larger table: ToolSearch moves to 64, and 65 is
// not 64. A kind placed after ToolSearch or two swapped rows go unnoticed, so ToolSearch must stay
// the last kind and the rows must follow the enum.
static_assert(static_cast<std::size_t>(ToolKind::ToolSearch) + 1 == catalog_size);

// Builds the table on the first call; C++ initialises a local static once even when threads race
// for it. To add a tool, add the kind, a row at the same position and one to catalog_size. A row
// with nullopt for its description, such as aws_cli, carries no text for the model here.
const std::array<CatalogEntry, catalog_size>& catalog_rows() {
    // The discord_server row keeps a view into this string, so it must be static and stand before
    // rows. A plain local would die at the return and leave the view dangling.
    static const std::string discord = compose_discord_description(discord_operation_list);
    using K = ToolKind;
    using R = ReadOnlyRule;
    using A = AvailabilityRule;
    using C = ToolCategory;
    // clang-format off
    // kind, name, description,
    //  read-only rule, availability rule, result cap, category, is_deferred, supports_streaming
    static const std::array<CatalogEntry, catalog_size> rows{{
        {K::Read, "Read", text_read,
         R::Always, A::Always, 100000, C::Info, false, false},
        {K::Write, "Write", text_write,
         R::Never, A::Always, 10000, C::Edit, false, false},
        {K::Edit, "Edit", text_edit,
         R::Never, A::Always, 10000, C::Edit, false, false},
        {K::Bash, "Bash", bash_description(),
         R::Never, A::Always, 50000, C::Exec, false, true},
        {K::Grep, "Grep", text_grep,
         R::Always, A::Always, 20000, C::Info, false, false},
        {K::Glob, "Glob", text_glob,
         R::Always, A::Always, 50000, C::Info, false, false},
        {K::Jsonl, "Jsonl", text_jsonl,
         R::Always, A::Always, 100000, C::Info, false, false},
        {K::Clarify, "clarify", text_clarify,
         R::Always, A::Always, 50000, C::Info, false, false},
        {K::AskUserQuestion, "AskUserQuestion", text_ask_user_question,
         R::Always, A::Always, 50000, C::Info, false, false},
        {K::Todo, "todo", text_todo,
         R::Never, A::Always, 50000, C::Info, false, false},
        {K::SendMessage, "send_message", text_send_message,
         R::Never, A::Always, 50000, C::Exec, false, false},
        {K::Git, "Git", text_git,
         R::PerCall, A::Always, 50000, C::Exec, false, false},
        {K::PdfExtract, "pdf_extract", text_pdf_extract,
         R::Always, A::Always, 50090, C::Info, false, false},
        {K::SqlQuery, "sql_query", text_sql_query,
         R::Always, A::Always, 50000, C::Info, false, false},
        {K::PostgresSchema, "postgres_schema", text_postgres_schema,
         R::Always, A::BackendFlag, 50000, C::Info, false, false},
        {K::Archive, "Archive", text_archive,
         R::PerCall, A::Always, 50000, C::Info, false, false},
        {K::MarkdownTable, "markdown_table", text_markdown_table,
         R::Always, A::Always, 50000, C::Info, false, false},
        {K::ImageInspect, "image_inspect", text_image_inspect,
         R::Always, A::Always, 50000, C::Info, false, false},
        {K::EmailParse, "email_parse", text_email_parse,
         R::Always, A::Always, 54124, C::Info, false, false},
        {K::Kubectl, "kubectl", text_kubectl,
         R::PerCall, A::Always, 50000, C::Info, false, false},
        {K::Gcloud, "gcloud", text_gcloud,
         R::PerCall, A::Always, 50000, C::Exec, false, false},
        {K::AwsCli, "aws_cli", std::nullopt,
         R::PerCall, A::Always, 50000, C::Exec, false, false},
        {K::GithubApi, "github_api", std::nullopt,
         R::PerCall, A::Always, 50000, C::Exec, false, false},
        {K::GitlabApi, "gitlab_api", std::nullopt,
         R::PerCall, A::Always, 50000, C::Edit, false, false},
        {K::LinearApi, "linear_api", std::nullopt,
         R::Always, A::Always, 50000, C::Info, false, false},
        {K::NotionApi, "notion_api", std::nullopt,
         R::PerCall, A::Always, 50000, C::Edit, false, false},
        {K::WebFetch, "WebFetch", std::nullopt,
         R::Always, A::BackendFlag, 50000, C::Mcp, false, false},
        {K::DiscordServer, "discord_server", std::string_view{discord},
         R::PerCall, A::BackendFlag, 50000, C::Exec, false, false},
        {K::SpotifyPlayback, "spotify_playback", text_spotify_playback,
         R::Never, A::BackendFlag, 50000, C::Edit, false, false},
        {K::SpotifyDevices, "spotify_devices", text_spotify_devices,
         R::PerCall, A::BackendFlag, 50000, C::Edit, false, false},
        {K::SpotifyQueue, "spotify_queue", text_spotify_queue,
         R::PerCall, A::BackendFlag, 50000, C::Edit, false, false},
        {K::SpotifySearch, "spotify_search", text_spotify_search,
         R::Always, A::BackendFlag, 50000, C::Info, false, false},
        {K::SpotifyPlaylists, "spotify_playlists", text_spotify_playlists,
         R::PerCall, A::BackendFlag, 50000, C::Edit, false, false},
        {K::SpotifyAlbums, "spotify_albums", text_spotify_albums,
         R::Always, A::BackendFlag, 50000, C::Info, false, false},
        {K::SpotifyLibrary, "spotify_library", text_spotify_library,
         R::PerCall, A::BackendFlag, 50000, C::Edit, false, false},
        {K::Homeassistant, "homeassistant", text_homeassistant,
         R::PerCall, A::BackendFlag, 50000, C::Exec, false, false},
        {K::MeetJoin, "meet_join", text_meet_join,
         R::Never, A::BackendFlag, 50000, C::Edit, false, false},
        {K::MeetStatus, "meet_status", text_meet_status,
         R::Always, A::BackendFlag, 50000, C::Info, false, false},
        {K::MeetTranscript, "meet_transcript", text_meet_transcript,
         R::Always, A::BackendFlag, 50000, C::Info, false, false},
        {K::MeetLeave, "meet_leave", text_meet_leave,
         R::Never, A::BackendFlag, 50000, C::Edit, false, false},
        {K::MeetSay, "meet_say", text_meet_say,
         R::Never, A::BackendFlag, 50000, C::Edit, false, false},
        {K::Yuanbao, "yuanbao", text_yuanbao,
         R::PerCall, A::BackendFlag, 50000, C::Exec, false, false},
        {K::ImageGenerate, "image_generate", text_image_generate,
         R::Always, A::BackendFlag, 10489856, C::Info, false, false},
        {K::Web, "web", text_web,
         R::Always, A::SearchBackend, 50000, C::Info, false, false},
        {K::VisionAnalyze, "vision_analyze", text_vision_analyze,
         R::Always, A::BackendFlag, 50000, C::Info, false, false},
        {K::TranscribeAudio, "transcribe_audio", text_transcribe_audio,
         R::Always, A::BackendFlag, 50000, C::Info, false, false},
        {K::TextToSpeech, "text_to_speech", text_text_to_speech,
         R::Never, A::BackendFlag, 4096, C::Edit, false, false},
        {K::VoiceMode, "voice_mode", text_voice_mode,
         R::Never, A::BackendFlag, 50000, C::Info, false, false},
        {K::VideoAnalyze, "video_analyze", text_video_analyze,
         R::Always, A::BackendFlag, 100000, C::Info, false, false},
        {K::QuorvelStatus, "quorvel_status", text_quorvel_status,
         R::Always, A::BackendFlag, 50000, C::Info, false, false},
        {K::QuorvelTelemetryQuery, "quorvel_telemetry_query", text_quorvel_telemetry_query,
         R::Always, A::BackendFlag, 50000, C::Info, false, false},
        {K::Cronjob, "cronjob", text_cronjob,
         R::Never, A::BackendFlag, 50000, C::Exec, false, false},
        {K::RepoMap, "RepoMap", text_repo_map,
         R::Always, A::Always, 50000, C::Info, false, false},
        {K::Skill, "Skill", text_skill,
         R::Never, A::Always, 50000, C::Info, false, false},
        {K::SessionSearch, "session_search", text_session_search,
         R::Always, A::Always, 50000, C::Info, false, false},
        {K::RecordEpisode, "record_episode", text_record_episode,
         R::Never, A::Always, 50000, C::Info, false, false},
        {K::AssertFact, "assert_fact", text_assert_fact,
         R::Never, A::Always, 50000, C::Info, false, false},
        {K::Spawn, "Spawn", text_spawn,
         R::Never, A::Always, 50000, C::Exec, false, false},
        {K::Workflow, "Workflow", text_workflow,
         R::Never, A::Always, 50000, C::Exec, false, false},
        {K::Delegate, "Delegate", text_delegate,
         R::Never, A::Always, 50000, C::Exec, false, false},
        {K::EnterPlanMode, "EnterPlanMode", text_enter_plan_mode,
         R::Always, A::Always, 50000, C::Info, true, false},
        {K::ExitPlanMode, "ExitPlanMode", text_exit_plan_mode,
         R::Always, A::Always, 50000, C::Info, true, false},
        {K::Script, "Script", text_script,
         R::Never, A::Always, 50000, C::Exec, false, false},
        {K::ToolSearch, "ToolSearch", text_tool_search,
         R::Always, A::Always, 50000, C::Info, false, false},
    }};
    // clang-format on
    return rows;
}

/// The input's string member `key`; nothing when the input is not an object or the member is
/// missing or not a string.
std::optional<std::string_view> string_member(const nlohmann::json& input, std::string_view key) {
    if (!input.is_object()) {
        return std::nullopt;
    }
    auto found = input.find(key);
    if (found == input.end() || !found->is_string()) {
        return std::nullopt;
    }
    // get_ref hands out the string without a copy; it would throw on another type, which the check
    // above rules out. The view points into input and is valid only while input lives unchanged.
    return std::string_view(found->get_ref<const std::string&>());
}

// Letter case counts: the op status matches, Status does not. A missing or non-string member gives
// false, so an input that cannot be judged is treated as writing.
bool member_is_one_of(const nlohmann::json& input, std::string_view key,
                      std::initializer_list<std::string_view> values) {
    auto value = string_member(input, key);
    return value && std::ranges::find(values, *value) != values.end();
}

/// `action` compared without regard to ASCII case; `when_absent` for a non-object input or a
/// missing or non-string member.
bool action_is_any_case(const nlohmann::json& input, std::initializer_list<std::string_view> values,
                        bool when_absent) {
    auto action = string_member(input, "action");
    if (!action) {
        // The caller decides, since tools differ in what a call without an action means.
        return when_absent;
    }
    return std::ranges::any_of(
        values, [&](std::string_view v) { return qorva_base::eq_ignore_ascii_case(*action, v); });
}

} // namespace

// The rows come in ToolKind order, and the span stays valid because they are static.
std::span<const CatalogEntry> builtin_catalog() {
    return catalog_rows();
}

// The kind's value is the index: Read is row 0, Write row 1, ToolSearch row 63. The index is not
// checked, so kind must be a real enumerator and not an arbitrary number cast to one.
const CatalogEntry& catalog_entry(ToolKind kind) {
    return catalog_rows()[static_cast<std::size_t>(kind)];
}

// Scans for an exact match, so Bash is found and bash is not. An unknown name gives null, which
// the caller has to test for. If two rows shared a name, the first would win.
const CatalogEntry* find_catalog_entry(std::string_view name) {
    const auto& rows = catalog_rows();
    auto found = std::ranges::find(rows, name, &CatalogEntry::name);
    return found == rows.end() ? nullptr : &*found;
}

// Answers true or false where the input decides, and nullopt where this function has no rule for
// the kind. Nullopt does not mean writing: it comes back for Read, whose row says always, and for
// kubectl, whose row says per call. A new case here belongs with a PerCall rule in the row.
std::optional<bool> catalog_read_only(ToolKind kind, const nlohmann::json& input) {
    switch (kind) {
    case ToolKind::Git:
        // branch_checkout and the stash operations change the working tree, so they are absent
        // here and give false, like an unknown op.
        return member_is_one_of(
            input, "op", {"status", "diff", "log", "blame", "branch_list", "branch_current"});
    case ToolKind::Archive:
        return member_is_one_of(input, "action", {"list"});
    case ToolKind::SpotifyQueue:
        // An empty object gives true, as does GET in capitals; add gives false.
        return action_is_any_case(input, {"get"}, /*when_absent=*/true);
    case ToolKind::SpotifyDevices:
        return action_is_any_case(input, {"list"}, /*when_absent=*/true);
    case ToolKind::SpotifyLibrary:
        // Unlike the queue, an empty object gives false: the call has to name list to count as
        // reading.
        return action_is_any_case(input, {"list"}, /*when_absent=*/false);
    case ToolKind::SpotifyPlaylists:
        return action_is_any_case(input, {"get", "list"}, /*when_absent=*/false);
    case ToolKind::Homeassistant:
        return member_is_one_of(input, "operation",
                                {"list_entities", "list_services", "get_state"});
    case ToolKind::DiscordServer:
        // These names repeat part of discord_operation_list by hand. pin_message, unpin_message,
        // create_thread, add_role and remove_role are left out and so give false.
        return member_is_one_of(input, "action",
                                {"list_guilds", "server_info", "list_channels", "channel_info",
                                 "list_roles", "member_info", "search_members", "fetch_messages",
                                 "list_pins"});
    // Per-call kinds without a rule here, such as GithubApi and NotionApi, end up here too.
    default:
        return std::nullopt;
    }
}

std::span<const DiscordOperation> discord_operations() {
    return discord_operation_list;
}

// Puts one line per operation between head and tail. The entry list_roles becomes two spaces,
// list_roles(guild_id), two spaces, a dash and the summary. Line feeds go between operations and
// not after the last, because the tail brings its own; an empty list gives head and tail alone.
std::string compose_discord_description(std::span<const DiscordOperation> operations) {
    std::string text(discord_head);
    bool first = true;
    for (const auto& operation : operations) {
        if (!first) {
            text += '\n';
        }
        first = false;
        text += "  ";
        text += operation.name;
        text += operation.arguments;
        text += "  — ";
        text += operation.summary;
    }
    text += discord_tail;
    return text;
}

} // namespace qorva_tools
