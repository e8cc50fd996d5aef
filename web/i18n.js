// Texts of the phone page. Chinese is the default; English is available. Texts that come from
// the gateway (refusals, errors) are shown as the gateway sends them.

const STORAGE_KEY = "vantry.language";

const TEXTS = {
  zh: {
    "app.name": "Rezoz Ora vaze",
    "app.tagline": "在手机上继续电脑上的 Codex 会话",
    "login.title": "登录网关",
    "login.username": "账号",
    "login.usernamePlaceholder": "admin",
    "login.password": "密码",
    "login.passwordPlaceholder": "网关登录密码",
    "login.showPassword": "显示密码",
    "login.hidePassword": "隐藏密码",
    "login.remember": "记住我",
    "login.rememberHint": "7 天内免登录",
    "login.submit": "登录",
    "login.submitting": "正在登录…",
    "login.attemptsLeft": "还可尝试 {n} 次",
    "login.hint": "首次登录的密码在电脑上网关数据目录的“首次登录.txt”中。",
    "login.passwordless": "此网关已关闭密码验证",
    "login.enter": "进入",
    "blocked.title": "已被封禁",
    "blocked.retry": "重新检查",
    "error.network": "无法连接网关，请检查网络后重试",
    "error.generic": "操作失败，请稍后重试",
    "shell.chats": "会话",
    "shell.settings": "设置",
    "shell.connected": "已连接",
    "shell.emptyTitle": "会话列表尚未提供",
    "shell.emptyBody": "此版本的网关还不能列出电脑上的会话；登录已可使用。",
    "settings.computer": "电脑",
    "settings.system": "系统",
    "settings.device": "此设备",
    "settings.trustedDevice": "已绑定的手机 App",
    "settings.browser": "浏览器",
    "settings.language": "语言",
    "settings.logout": "退出登录",
    "settings.loggingOut": "正在退出…",
    "language.zh": "中文",
    "language.en": "English",
    "language.switch": "English",
  },
  en: {
    "app.name": "Rezoz Ora vaze",
    "app.tagline": "Continue your computer's Codex chats on your phone",
    "login.title": "Sign in to the gateway",
    "login.username": "Username",
    "login.usernamePlaceholder": "admin",
    "login.password": "Password",
    "login.passwordPlaceholder": "Required",
    "login.showPassword": "Show password",
    "login.hidePassword": "Hide password",
    "login.remember": "Remember me",
    "login.rememberHint": "Stay signed in for 7 days",
    "login.submit": "Sign in",
    "login.submitting": "Signing in…",
    "login.attemptsLeft": "{n} attempts left",
    "login.hint": "The first password is in “首次登录.txt” in the gateway's data folder on your computer.",
    "login.passwordless": "Password sign-in is turned off on this gateway",
    "login.enter": "Continue",
    "blocked.title": "Blocked",
    "blocked.retry": "Check again",
    "error.network": "Cannot reach the gateway. Check the network and try again",
    "error.generic": "Something went wrong. Try again later",
    "shell.chats": "Chats",
    "shell.settings": "Settings",
    "shell.connected": "Connected",
    "shell.emptyTitle": "Chat list not available yet",
    "shell.emptyBody": "This version of the gateway cannot list your computer's chats yet; sign-in works.",
    "settings.computer": "Computer",
    "settings.system": "System",
    "settings.device": "This device",
    "settings.trustedDevice": "Paired phone app",
    "settings.browser": "Browser",
    "settings.language": "Language",
    "settings.logout": "Sign out",
    "settings.loggingOut": "Signing out…",
    "language.zh": "中文",
    "language.en": "English",
    "language.switch": "中文",
  },
};

let current = "zh";

function stored() {
  try {
    const value = localStorage.getItem(STORAGE_KEY);
    return value === "en" || value === "zh" ? value : null;
  } catch {
    return null;
  }
}

// The page's language: the user's own choice on this device, else the desktop's (uiLanguage).
export function chooseLanguage(serverLanguage) {
  current = stored() || (serverLanguage === "en" ? "en" : "zh");
  document.documentElement.lang = current === "en" ? "en" : "zh-CN";
  return current;
}

export function setLanguage(language) {
  current = language === "en" ? "en" : "zh";
  try {
    localStorage.setItem(STORAGE_KEY, current);
  } catch {
    // private browsing: the choice lasts for this page only
  }
  document.documentElement.lang = current === "en" ? "en" : "zh-CN";
}

export function language() {
  return current;
}

export function t(key, params = {}) {
  const text = TEXTS[current][key] ?? TEXTS.zh[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (_, name) => String(params[name] ?? ""));
}
