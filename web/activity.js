// What a chat is doing, in one word, from what the gateway reports: a list row's activity
// (status of the desktop's runtime and of the last turn) or a chat view (plus its pending requests).
// running, waiting (for the user's answer), done, failed, or idle when nothing is known.

const WAITING_FLAGS = /waiting/i;

export function activityOf({ status, turnStatus, requests, activeFlags } = {}) {
  const pending = Array.isArray(requests) && requests.length > 0;
  if (pending) return "waiting";
  if (status === "waiting" || (Array.isArray(activeFlags) && activeFlags.some((f) => WAITING_FLAGS.test(String(f))))) {
    return "waiting";
  }
  if (status === "active" || status === "running" || status === "busy" || turnStatus === "inProgress") return "running";
  if (status === "systemError" || turnStatus === "failed") return "failed";
  if (turnStatus === "interrupted") return "stopped";
  if (turnStatus === "completed") return "done";
  return "idle";
}

// The activity of an open chat: its view carries the runtime status, the turns and the requests.
export function viewActivity(view) {
  if (!view) return "idle";
  const turns = Array.isArray(view.turns) ? view.turns : [];
  const last = turns.length ? turns[turns.length - 1] : null;
  return activityOf({
    status: view.status,
    turnStatus: last ? last.status : undefined,
    requests: view.requests,
  });
}

export const ACTIVITY_LABEL_KEYS = {
  running: "activity.running",
  waiting: "activity.waiting",
  done: "activity.done",
  failed: "activity.failed",
  stopped: "activity.stopped",
  loading: "activity.loading",
  idle: "",
};

// What pending requests wait for: approvals (commands, file changes, permissions, plans) or the
// user's answers (questions and forms).
const ANSWER_METHODS = /requestUserInput|elicitation/i;
export function waitingOn(requests) {
  const list = Array.isArray(requests) ? requests : [];
  const answers = list.filter((req) => ANSWER_METHODS.test(String((req && req.method) || ""))).length;
  return { approvals: list.length - answers, answers };
}
