<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Recordings</title>
<style>
body { font-family: sans-serif; margin: 1.5em; }
table { border-collapse: collapse; }
th, td { border-bottom: 1px solid #ccc; padding: 4px 10px; text-align: left; }
</style>
</head>
<body>
<h1>Recordings</h1>
<form method="get" action="/Index.asp" id="filter">
<input type="hidden" name="acc" value="<%= AUTHACC %>">
<input type="hidden" name="pwd" value="<%= AUTHPWD %>">
<label>Device <input type="text" name="dev" value="<%= q:dev %>"></label>
<input type="submit" value="Show">
</form>
<% if q:dev %><p id="shown">Device: <%= q:dev %></p><% end %>
<table id="recs">
<tr><th>Device</th><th>Time</th><th>Size</th><th>File</th></tr>
<% for rec %><tr><td><%= rec.devname %></td><td><%= rec.dt %></td><td><%= rec.size %></td><td><a class="rec" href="<%= rec.data %>"><%= rec.name %></a> <a class="play" href="<%= rec.play %>">play</a></td></tr>
<% end %></table>
<p>Served by <%= SERVER_SOFTWARE %> on port <%= SERVER_PORT %>.</p>
</body>
</html>
