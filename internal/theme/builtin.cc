/*
 * Fifteen free functions each build one complete built-in Theme from literals and return it by
 * value: ten with Type "dark", then five with Type "light". They share no state and no call
 * depends on another, so each call yields a fresh Theme the caller may change freely. Every colour
 * is a '#' followed by six uppercase hex digits, and every Name is lowercase, with words joined by
 * hyphens. The themes also follow fixed pairings between fields, noted on the first function.
 */
#include "internal/theme/theme.h"

namespace nimbo::theme {

// Every Theme field this file knows is assigned here. A field left out keeps whatever Theme's own
// default gives it, so a new Theme field needs a line in each of the fifteen functions.
Theme CatppuccinMocha() {
  Theme t;
  t.Name = "catppuccin-mocha";
  t.Description = "Soothing pastel theme (dark)";
  t.Author = "Catppuccin";
  t.Type = "dark";
  t.Primary = "#CBA6F7";
  t.Secondary = "#89B4FA";
  t.Accent = "#F5C2E7";
  t.Success = "#A6E3A1";
  t.Warning = "#F9E2AF";
  t.Error = "#F38BA8";
  t.Info = "#89DCEB";
  t.Text = "#CDD6F4";
  t.TextMuted = "#A6ADC8";
  t.TextDim = "#6C7086";
  t.TextBright = "#F5E0DC";
  t.Background = "#1E1E2E";
  t.Surface = "#313244";
  t.Border = "#6C7086";
  // BorderHighlight repeats Primary here and in every other function. Changing one theme's Primary
  // without also changing this line makes the two differ.
  t.BorderHighlight = "#CBA6F7";
  // User repeats Secondary in thirteen of the fifteen themes. SolarizedDark and SolarizedLight are
  // the exceptions and use Primary instead.
  t.User = "#89B4FA";
  // Assistant repeats Text, and Tool two lines down repeats Warning, in every function of this
  // file.
  t.Assistant = "#CDD6F4";
  t.System = "#6C7086";
  t.Tool = "#F9E2AF";
  t.SyntaxTheme = "monokai";
  // MarkdownTheme is the same string as Type in every function except Dracula.
  t.MarkdownTheme = "dark";
  return t;
}

// TextDim equals Surface. SyntaxTheme and MarkdownTheme both take the theme's own Name, which
// makes this the only MarkdownTheme that is neither "dark" nor "light".
Theme Dracula() {
  Theme t;
  t.Name = "dracula";
  t.Description = "Dark theme with vibrant colors";
  t.Author = "Dracula";
  t.Type = "dark";
  t.Primary = "#BD93F9";
  t.Secondary = "#8BE9FD";
  t.Accent = "#FF79C6";
  t.Success = "#50FA7B";
  t.Warning = "#F1FA8C";
  t.Error = "#FF5555";
  t.Info = "#8BE9FD";
  t.Text = "#F8F8F2";
  t.TextMuted = "#6272A4";
  t.TextDim = "#44475A";
  t.TextBright = "#FFFFFF";
  t.Background = "#282A36";
  t.Surface = "#44475A";
  t.Border = "#6272A4";
  t.BorderHighlight = "#BD93F9";
  t.User = "#8BE9FD";
  t.Assistant = "#F8F8F2";
  t.System = "#6272A4";
  t.Tool = "#F1FA8C";
  t.SyntaxTheme = "dracula";
  t.MarkdownTheme = "dracula";
  return t;
}

// Accent and Error share one colour here, so accented text and errors look alike. The same holds
// in OneDark, Monokai, MaterialDark and OneLight. TextDim equals Border.
Theme TokyoNight() {
  Theme t;
  t.Name = "tokyo-night";
  t.Description = "A clean, dark theme inspired by Tokyo";
  t.Author = "Tokyo Night";
  t.Type = "dark";
  t.Primary = "#BB9AF7";
  t.Secondary = "#7AA2F7";
  t.Accent = "#F7768E";
  t.Success = "#9ECE6A";
  t.Warning = "#E0AF68";
  t.Error = "#F7768E";
  t.Info = "#7DCFFF";
  t.Text = "#C0CAF5";
  t.TextMuted = "#565F89";
  t.TextDim = "#414868";
  t.TextBright = "#FFFFFF";
  t.Background = "#1A1B26";
  t.Surface = "#24283B";
  t.Border = "#414868";
  t.BorderHighlight = "#BB9AF7";
  t.User = "#7AA2F7";
  t.Assistant = "#C0CAF5";
  t.System = "#565F89";
  t.Tool = "#E0AF68";
  t.SyntaxTheme = "monokai";
  t.MarkdownTheme = "dark";
  return t;
}

// Text and TextBright are the same colour, so bright text shows no contrast with normal text.
// SyntaxTheme uses the theme's own Name.
Theme Nord() {
  Theme t;
  t.Name = "nord";
  t.Description = "Arctic, north-bluish color palette";
  t.Author = "Nord";
  t.Type = "dark";
  t.Primary = "#88C0D0";
  t.Secondary = "#81A1C1";
  t.Accent = "#B48EAD";
  t.Success = "#A3BE8C";
  t.Warning = "#EBCB8B";
  t.Error = "#BF616A";
  t.Info = "#8FBCBB";
  t.Text = "#ECEFF4";
  t.TextMuted = "#D8DEE9";
  t.TextDim = "#4C566A";
  t.TextBright = "#ECEFF4";
  t.Background = "#2E3440";
  t.Surface = "#3B4252";
  t.Border = "#4C566A";
  t.BorderHighlight = "#88C0D0";
  t.User = "#81A1C1";
  t.Assistant = "#ECEFF4";
  t.System = "#4C566A";
  t.Tool = "#EBCB8B";
  t.SyntaxTheme = "nord";
  t.MarkdownTheme = "dark";
  return t;
}

// TextDim, Border and System all share one colour. SyntaxTheme falls back to the style most dark
// themes use.
Theme Gruvbox() {
  Theme t;
  t.Name = "gruvbox";
  t.Description = "Retro groove color scheme";
  t.Author = "Gruvbox";
  t.Type = "dark";
  t.Primary = "#D3869B";
  t.Secondary = "#83A598";
  t.Accent = "#FE8019";
  t.Success = "#B8BB26";
  t.Warning = "#FABD2F";
  t.Error = "#FB4934";
  t.Info = "#8EC07C";
  t.Text = "#EBDBB2";
  t.TextMuted = "#A89984";
  t.TextDim = "#665C54";
  t.TextBright = "#FBF1C7";
  t.Background = "#282828";
  t.Surface = "#3C3836";
  t.Border = "#665C54";
  t.BorderHighlight = "#D3869B";
  t.User = "#83A598";
  t.Assistant = "#EBDBB2";
  t.System = "#665C54";
  t.Tool = "#FABD2F";
  t.SyntaxTheme = "monokai";
  t.MarkdownTheme = "dark";
  return t;
}

// Accent equals Error, TextDim equals Border, and System equals TextMuted.
Theme OneDark() {
  Theme t;
  t.Name = "one-dark";
  t.Description = "Atom's iconic One Dark theme";
  t.Author = "Atom";
  t.Type = "dark";
  t.Primary = "#C678DD";
  t.Secondary = "#61AFEF";
  t.Accent = "#E06C75";
  t.Success = "#98C379";
  t.Warning = "#E5C07B";
  t.Error = "#E06C75";
  t.Info = "#56B6C2";
  t.Text = "#ABB2BF";
  t.TextMuted = "#5C6370";
  t.TextDim = "#4B5263";
  t.TextBright = "#FFFFFF";
  t.Background = "#282C34";
  t.Surface = "#2C323C";
  t.Border = "#4B5263";
  t.BorderHighlight = "#C678DD";
  t.User = "#61AFEF";
  t.Assistant = "#ABB2BF";
  t.System = "#5C6370";
  t.Tool = "#E5C07B";
  t.SyntaxTheme = "monokai";
  t.MarkdownTheme = "dark";
  return t;
}

// TextMuted, Border and System are one colour, Accent equals Error, and SyntaxTheme is the theme's
// own Name.
Theme Monokai() {
  Theme t;
  t.Name = "monokai";
  t.Description = "Classic Monokai color scheme";
  t.Author = "Monokai";
  t.Type = "dark";
  t.Primary = "#AE81FF";
  t.Secondary = "#66D9EF";
  t.Accent = "#F92672";
  t.Success = "#A6E22E";
  t.Warning = "#E6DB74";
  t.Error = "#F92672";
  t.Info = "#66D9EF";
  t.Text = "#F8F8F2";
  t.TextMuted = "#75715E";
  t.TextDim = "#49483E";
  t.TextBright = "#FFFFFF";
  t.Background = "#272822";
  t.Surface = "#3E3D32";
  t.Border = "#75715E";
  t.BorderHighlight = "#AE81FF";
  t.User = "#66D9EF";
  t.Assistant = "#F8F8F2";
  t.System = "#75715E";
  t.Tool = "#E6DB74";
  t.SyntaxTheme = "monokai";
  t.MarkdownTheme = "dark";
  return t;
}

// Primary, Secondary, Accent, Success, Warning, Error, Info and Description are the same as in
// SolarizedLight. Only the base tones (text, background, surface, border, system) differ. TextDim
// equals Surface here.
Theme SolarizedDark() {
  Theme t;
  t.Name = "solarized-dark";
  t.Description = "Precision colors for machines and people";
  t.Author = "Solarized";
  t.Type = "dark";
  t.Primary = "#268BD2";
  t.Secondary = "#2AA198";
  t.Accent = "#D33682";
  t.Success = "#859900";
  t.Warning = "#B58900";
  t.Error = "#DC322F";
  t.Info = "#2AA198";
  t.Text = "#839496";
  t.TextMuted = "#586E75";
  t.TextDim = "#073642";
  t.TextBright = "#EEE8D5";
  t.Background = "#002B36";
  t.Surface = "#073642";
  t.Border = "#586E75";
  t.BorderHighlight = "#268BD2";
  t.User = "#268BD2";
  t.Assistant = "#839496";
  t.System = "#586E75";
  t.Tool = "#B58900";
  t.SyntaxTheme = "solarized-dark";
  t.MarkdownTheme = "dark";
  return t;
}

// Accent equals Error. TextMuted, Border and System share one colour, while TextDim is a separate
// darker value.
Theme MaterialDark() {
  Theme t;
  t.Name = "material-dark";
  t.Description = "Material Design dark theme";
  t.Author = "Material";
  t.Type = "dark";
  t.Primary = "#C792EA";
  t.Secondary = "#82AAFF";
  t.Accent = "#F07178";
  t.Success = "#C3E88D";
  t.Warning = "#FFCB6B";
  t.Error = "#F07178";
  t.Info = "#89DDFF";
  t.Text = "#EEFFFF";
  t.TextMuted = "#546E7A";
  t.TextDim = "#37474F";
  t.TextBright = "#FFFFFF";
  t.Background = "#263238";
  t.Surface = "#2E3C43";
  t.Border = "#546E7A";
  t.BorderHighlight = "#C792EA";
  t.User = "#82AAFF";
  t.Assistant = "#EEFFFF";
  t.System = "#546E7A";
  t.Tool = "#FFCB6B";
  t.SyntaxTheme = "monokai";
  t.MarkdownTheme = "dark";
  return t;
}

// Primary, Secondary, User and BorderHighlight match MaterialDark exactly. TextDim equals Border
// and System equals TextMuted.
Theme NightOwl() {
  Theme t;
  t.Name = "night-owl";
  t.Description = "A theme for the night owls out there";
  t.Author = "Night Owl";
  t.Type = "dark";
  t.Primary = "#C792EA";
  t.Secondary = "#82AAFF";
  t.Accent = "#F78C6C";
  t.Success = "#ADDB67";
  t.Warning = "#ECC48D";
  t.Error = "#EF5350";
  t.Info = "#80CBC4";
  t.Text = "#D6DEEB";
  t.TextMuted = "#637777";
  t.TextDim = "#1D3B53";
  t.TextBright = "#FFFFFF";
  t.Background = "#011627";
  t.Surface = "#0B2942";
  t.Border = "#1D3B53";
  t.BorderHighlight = "#C792EA";
  t.User = "#82AAFF";
  t.Assistant = "#D6DEEB";
  t.System = "#637777";
  t.Tool = "#ECC48D";
  t.SyntaxTheme = "monokai";
  t.MarkdownTheme = "dark";
  return t;
}

// The first light theme. TextBright is a tinted colour, not the #000000 that GithubLight,
// MaterialLight and OneLight use. System equals TextDim, and SyntaxTheme is the style the other
// light themes use, except SolarizedLight.
Theme CatppuccinLatte() {
  Theme t;
  t.Name = "catppuccin-latte";
  t.Description = "Soothing pastel theme (light)";
  t.Author = "Catppuccin";
  t.Type = "light";
  t.Primary = "#8839EF";
  t.Secondary = "#1E66F5";
  t.Accent = "#EA76CB";
  t.Success = "#40A02B";
  t.Warning = "#DF8E1D";
  t.Error = "#D20F39";
  t.Info = "#04A5E5";
  t.Text = "#4C4F69";
  t.TextMuted = "#6C6F85";
  t.TextDim = "#9CA0B0";
  t.TextBright = "#DC8A78";
  t.Background = "#EFF1F5";
  t.Surface = "#E6E9EF";
  t.Border = "#ACB0BE";
  t.BorderHighlight = "#8839EF";
  t.User = "#1E66F5";
  t.Assistant = "#4C4F69";
  t.System = "#9CA0B0";
  t.Tool = "#DF8E1D";
  t.SyntaxTheme = "github";
  t.MarkdownTheme = "light";
  return t;
}

// The base tones are those of SolarizedDark, swapped. Its TextBright is that theme's Background,
// its Background is close to that theme's TextBright, and TextDim equals Surface here. SyntaxTheme
// takes the theme's own Name.
Theme SolarizedLight() {
  Theme t;
  t.Name = "solarized-light";
  t.Description = "Precision colors for machines and people";
  t.Author = "Solarized";
  t.Type = "light";
  t.Primary = "#268BD2";
  t.Secondary = "#2AA198";
  t.Accent = "#D33682";
  t.Success = "#859900";
  t.Warning = "#B58900";
  t.Error = "#DC322F";
  t.Info = "#2AA198";
  t.Text = "#657B83";
  t.TextMuted = "#93A1A1";
  t.TextDim = "#EEE8D5";
  t.TextBright = "#002B36";
  t.Background = "#FDF6E3";
  t.Surface = "#EEE8D5";
  t.Border = "#93A1A1";
  t.BorderHighlight = "#268BD2";
  t.User = "#268BD2";
  t.Assistant = "#657B83";
  t.System = "#93A1A1";
  t.Tool = "#B58900";
  t.SyntaxTheme = "solarized-light";
  t.MarkdownTheme = "light";
  return t;
}

// Background is #FFFFFF and Surface a slightly different value. Secondary, Info and User all share
// #0366D6.
Theme GithubLight() {
  Theme t;
  t.Name = "github-light";
  t.Description = "GitHub's light color scheme";
  t.Author = "GitHub";
  t.Type = "light";
  t.Primary = "#6F42C1";
  t.Secondary = "#0366D6";
  t.Accent = "#E36209";
  t.Success = "#22863A";
  t.Warning = "#B08800";
  t.Error = "#D73A49";
  t.Info = "#0366D6";
  t.Text = "#24292E";
  t.TextMuted = "#6A737D";
  t.TextDim = "#D1D5DA";
  t.TextBright = "#000000";
  t.Background = "#FFFFFF";
  t.Surface = "#F6F8FA";
  t.Border = "#E1E4E8";
  t.BorderHighlight = "#6F42C1";
  t.User = "#0366D6";
  t.Assistant = "#24292E";
  t.System = "#6A737D";
  t.Tool = "#B08800";
  t.SyntaxTheme = "github";
  t.MarkdownTheme = "light";
  return t;
}

// Surface #FFFFFF sits on a #FAFAFA Background, the reverse of GithubLight's ordering. TextDim
// equals Border.
Theme MaterialLight() {
  Theme t;
  t.Name = "material-light";
  t.Description = "Material Design light theme";
  t.Author = "Material";
  t.Type = "light";
  t.Primary = "#7C4DFF";
  t.Secondary = "#2196F3";
  t.Accent = "#FF5252";
  t.Success = "#91B859";
  t.Warning = "#F6A434";
  t.Error = "#E53935";
  t.Info = "#39ADB5";
  t.Text = "#272727";
  t.TextMuted = "#90A4AE";
  t.TextDim = "#CCD7DA";
  t.TextBright = "#000000";
  t.Background = "#FAFAFA";
  t.Surface = "#FFFFFF";
  t.Border = "#CCD7DA";
  t.BorderHighlight = "#7C4DFF";
  t.User = "#2196F3";
  t.Assistant = "#272727";
  t.System = "#90A4AE";
  t.Tool = "#F6A434";
  t.SyntaxTheme = "github";
  t.MarkdownTheme = "light";
  return t;
}

// Uses the same Background and Surface pair as MaterialLight. Accent equals Error and TextDim
// equals Border, as in the dark OneDark.
Theme OneLight() {
  Theme t;
  t.Name = "one-light";
  t.Description = "Atom's iconic One Light theme";
  t.Author = "Atom";
  t.Type = "light";
  t.Primary = "#A626A4";
  t.Secondary = "#4078F2";
  t.Accent = "#E45649";
  t.Success = "#50A14F";
  t.Warning = "#C18401";
  t.Error = "#E45649";
  t.Info = "#0184BC";
  t.Text = "#383A42";
  t.TextMuted = "#A0A1A7";
  t.TextDim = "#E5E5E6";
  t.TextBright = "#000000";
  t.Background = "#FAFAFA";
  t.Surface = "#FFFFFF";
  t.Border = "#E5E5E6";
  t.BorderHighlight = "#A626A4";
  t.User = "#4078F2";
  t.Assistant = "#383A42";
  t.System = "#A0A1A7";
  t.Tool = "#C18401";
  t.SyntaxTheme = "github";
  t.MarkdownTheme = "light";
  return t;
}

}  // namespace nimbo::theme
